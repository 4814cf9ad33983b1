// Room tours: the first time a player meets a situation in a room (a player, a host with a
// band, a host on the air, the sound engineer) a card next to a highlighted part of the
// screen walks him through it, one step at a time. A finished tour is remembered on this
// computer and never shown again; one left unfinished starts again next time.
import { el, escapeHtml, changed } from '../base/dom.js';
import { onCaptureKey } from '../base/key-capture.js';
import { engineLive, pageState, snap } from '../engine/page-state.js';
import { blockedMember } from '../engine/selectors.js';
import { showsRoom } from '../stage/stage.js';
import { blockingDialog } from '../stage/blocking.js';
import { openOverlay } from '../stage/overlays.js';
import { actions } from '../stage/actions.js';
import { clearAllInput } from '../stage/walking.js';
import { mySeat, isHost, canManage, pickedFoh, isHidden, audienceView, roleContext } from '../session/room-roles.js';
import { soloView } from './solo.js';
import { liveButtonState } from './live.js';
import { audienceList } from './audience-row.js';

export const TOUR_ORDER = ['player', 'host', 'host_live', 'foh'];
export const FONT_EVERY_FRAMES = 10;
const GAP = 14;
const MARGIN = 8;

export const tourState = {
  groups: [], seen: new Map(), root: null, parts: null, group: null, at: 0, visible: false,
  contentSig: null, placeSig: null, allSeen: false, font: 18, fontAge: 0, fontView: null,
};

// What the tours read and reach; the tests replace some.
export const tourHost = {
  storage: () => globalThis.localStorage,
  blocking: () => blockingDialog(),
  inRoom: () => showsRoom() && engineLive() && pageState.joined && !!snap().room_id && !isHidden() && !audienceView(),
  fontSize: () => (actions.has('helpFontSize') ? actions.helpFontSize() : 18),
  youtubeMissing: () => (actions.has('youtubeMissing') ? actions.youtubeMissing() : null),
  openHelp: (topic) => openOverlay('help', topic),
};

/* ---------- groups and the seen marks ---------- */

const rank = (id) => (TOUR_ORDER.includes(id) ? TOUR_ORDER.indexOf(id) : TOUR_ORDER.length);

/** Adds a group, or replaces the one with its id, keeping the groups in priority order. */
export function registerTour(group) {
  const list = tourState.groups.filter((g) => g.id !== group.id);
  let i = list.length;
  while (i > 0 && rank(list[i - 1].id) > rank(group.id)) i -= 1;
  list.splice(i, 0, group);
  tourState.groups = list;
  tourState.allSeen = false;
}

/** Whether group `g` was finished on this computer; storage that fails counts as not seen. */
export function isSeen(g) {
  if (!tourState.seen.has(g.id)) {
    let seen;
    try {
      seen = tourHost.storage().getItem(g.seenKey) === '1';
    } catch {
      seen = false;
    }
    tourState.seen.set(g.id, seen);
  }
  return tourState.seen.get(g.id);
}

function markSeen(g) {
  tourState.seen.set(g.id, true);
  try {
    tourHost.storage().setItem(g.seenKey, '1');
  } catch {
    // The tour just shows again on the next load.
  }
}

/** The foh group is there and not finished yet (the seat notice about it stays quiet meanwhile). */
export function fohTourPending() {
  const g = tourState.groups.find((x) => x.id === 'foh');
  return !!g && !isSeen(g);
}

/** The steps that apply now (a check that throws counts as applying). */
export function availableSteps(g) {
  return g.steps.filter((step) => {
    if (!step.available) return true;
    try {
      return !!step.available();
    } catch {
      return true;
    }
  });
}

function applies(g) {
  try {
    return !!g.when();
  } catch {
    return false;
  }
}

/** The group's tag for step n of total. */
export function tagText(g, n, total) {
  if (typeof g.tag === 'function') return g.tag(n, total);
  return total > 1 ? g.tag + ' · ' + n + ' / ' + total : g.tag;
}

/* ---------- where the card goes ---------- */

const clamp = (v, lo, hi) => Math.max(lo, Math.min(v, hi));

/** The bounding box of rectangles {left, top, width, height}, or null for none. */
export function unionRect(rects) {
  if (!rects.length) return null;
  const left = Math.min(...rects.map((r) => r.left));
  const top = Math.min(...rects.map((r) => r.top));
  const right = Math.max(...rects.map((r) => r.left + r.width));
  const bottom = Math.max(...rects.map((r) => r.top + r.height));
  return { left, top, width: right - left, height: bottom - top };
}

/** The part of `r` inside `box`, or null when nothing of it is. */
export function clipRect(r, box) {
  const left = Math.max(r.left, box.left);
  const top = Math.max(r.top, box.top);
  const right = Math.min(r.left + r.width, box.left + box.width);
  const bottom = Math.min(r.top + r.height, box.top + box.height);
  return right > left && bottom > top ? { left, top, width: right - left, height: bottom - top } : null;
}

/**
 * Where a card of w x h goes beside `target` in a W x H window: the first of right, left, below
 * and above where it fits 8 px inside the window at a 14 px gap, else centred.
 */
export function placeCard(w, h, target, W, H) {
  const centred = { left: clamp((W - w) / 2, MARGIN, W - w - MARGIN), top: clamp((H - h) / 2, MARGIN, H - h - MARGIN), side: 'center' };
  if (!target) return centred;
  const midTop = clamp(target.top + target.height / 2 - h / 2, MARGIN, H - h - MARGIN);
  const midLeft = clamp(target.left + target.width / 2 - w / 2, MARGIN, W - w - MARGIN);
  const tries = [
    { side: 'right', left: target.left + target.width + GAP, top: midTop },
    { side: 'left', left: target.left - GAP - w, top: midTop },
    { side: 'below', left: midLeft, top: target.top + target.height + GAP },
    { side: 'above', left: midLeft, top: target.top - GAP - h },
  ];
  const fits = (p) => p.left >= MARGIN && p.top >= MARGIN && p.left + w <= W - MARGIN && p.top + h <= H - MARGIN;
  return tries.find(fits) || centred;
}

function hiddenElement(node) {
  return !node.isConnected || !!node.closest('[hidden]') || !node.getClientRects().length;
}

// An element's visible part: cut to the mixer's scroll area when it lies in it, then to the window.
function visiblePart(node, win) {
  if (hiddenElement(node)) return null;
  let r = node.getBoundingClientRect();
  if (r.width <= 0 || r.height <= 0) return null;
  const scroll = node.closest('#mixer-strip .mix-track');
  if (scroll && scroll !== node) {
    r = clipRect(r, scroll.getBoundingClientRect());
    if (!r) return null;
  }
  return clipRect(r, win);
}

/** The rectangle a step points at on screen, or null when it cannot be seen. */
export function targetRect(step) {
  const win = { left: 0, top: 0, width: innerWidth, height: innerHeight };
  let found = step.target;
  if (typeof found === 'function') found = found();
  if (!found) return null;
  if (typeof found === 'string') return unionRect(Array.from(document.querySelectorAll(found)).map((n) => visiblePart(n, win)).filter(Boolean));
  if (found.nodeType === 1) return visiblePart(found, win);
  return typeof found.left === 'number' ? clipRect(found, win) : null;
}

/* ---------- the card ---------- */

function build() {
  const tag = el('div', { class: 'tour-tag' });
  const head = el('div', { id: 'tour-head', class: 'tour-head' });
  const lines = el('div', { class: 'tour-lines' });
  const pics = el('div', { class: 'tour-pics', hidden: true });
  const help = el('button', { type: 'button', class: 'tour-help', text: '看完整說明', onclick: () => helpPressed() });
  const next = el('button', { type: 'button', class: 'tour-next', text: '下一步', onclick: () => nextPressed() });
  const card = el('div', { class: 'tour-card', role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': 'tour-head' },
    tag, head, lines, pics, el('div', { class: 'tour-foot' }, help, next));
  const frame = el('div', { class: 'tour-frame', hidden: true });
  const root = el('div', { id: 'tour', hidden: true }, frame, card);
  // The page under the card hears nothing of what happens on it.
  for (const type of ['mousedown', 'mouseup', 'click', 'dblclick', 'pointerdown', 'pointerup', 'pointermove', 'touchstart', 'touchend', 'touchmove', 'wheel']) {
    card.addEventListener(type, (event) => event.stopPropagation());
  }
  card.addEventListener('contextmenu', (event) => { event.preventDefault(); event.stopPropagation(); });
  document.body.append(root);
  tourState.root = root;
  tourState.parts = { card, frame, tag, head, lines, pics, help, next };
}

function hideCard() {
  if (tourState.root && !tourState.root.hidden) tourState.root.hidden = true;
  tourState.visible = false;
  tourState.placeSig = null;
}

function dropTour() {
  tourState.group = null;
  tourState.contentSig = null;
  hideCard();
}

function finish() {
  const g = tourState.group;
  if (g) markSeen(g);
  dropTour();
}

/** The shown step's position among the available ones: the same step, else the next one after it, else the last. */
function shownStep(g) {
  const steps = availableSteps(g);
  if (!steps.length) return null;
  let step = g.steps[tourState.at];
  if (!steps.includes(step)) step = steps.find((s) => g.steps.indexOf(s) > tourState.at) || steps[steps.length - 1];
  tourState.at = g.steps.indexOf(step);
  return { step, steps, n: steps.indexOf(step) + 1 };
}

function nextPressed() {
  const g = tourState.group;
  if (!g) return;
  const shown = shownStep(g);
  if (!shown || shown.n >= shown.steps.length) {
    finish();
    return;
  }
  tourState.at = g.steps.indexOf(shown.steps[shown.n]);
}

function helpPressed() {
  const g = tourState.group;
  const shown = g && shownStep(g);
  const topic = shown && shown.step.helpId;
  finish();
  if (topic) tourHost.openHelp(topic);
}

function render(g, { step, steps, n }) {
  const p = tourState.parts;
  p.tag.textContent = tagText(g, n, steps.length);
  p.head.textContent = step.head;
  p.lines.innerHTML = step.lines.map((line) => '<div class="tour-line">' + escapeHtml(line) + '</div>').join('');
  const pics = step.pics ? String(step.pics() || '') : '';
  p.pics.innerHTML = pics;
  p.pics.hidden = !pics;
  p.next.textContent = n >= steps.length ? '知道了' : '下一步';
  p.help.hidden = !step.helpId;
}

function showTourStep(g, shown) {
  if (!tourState.root) build();
  const p = tourState.parts;
  if (!tourState.visible) {
    tourState.root.hidden = false;
    tourState.visible = true;
    const focused = document.activeElement;
    if (focused && focused !== document.body && typeof focused.blur === 'function') focused.blur();
    clearAllInput();
    p.next.focus();
  }
  const content = [g.id, tourState.at, shown.steps.length, shown.step.head];
  const contentChanged = changed(tourState, 'contentSig', content);
  if (contentChanged) render(g, shown);
  const view = innerWidth + 'x' + innerHeight;
  tourState.fontAge += 1;
  if (contentChanged || view !== tourState.fontView || tourState.fontAge >= FONT_EVERY_FRAMES) {
    const size = Number(tourHost.fontSize());
    tourState.font = Number.isFinite(size) && size > 0 ? size : 18;
    tourState.fontAge = 0;
    tourState.fontView = view;
  }
  const r = targetRect(shown.step);
  const rounded = r ? [Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height)] : null;
  if (!changed(tourState, 'placeSig', [content, rounded, view, tourState.font])) return;
  tourState.root.classList.toggle('tour-dim', !r);
  p.frame.hidden = !r;
  if (r) Object.assign(p.frame.style, { left: r.left - 4 + 'px', top: r.top - 4 + 'px', width: r.width + 8 + 'px', height: r.height + 8 + 'px' });
  p.card.style.fontSize = tourState.font + 'px';
  p.card.style.setProperty('--hf', tourState.font + 'px');
  const at = placeCard(p.card.offsetWidth, p.card.offsetHeight, r, innerWidth, innerHeight);
  Object.assign(p.card.style, { left: Math.round(at.left) + 'px', top: Math.round(at.top) + 'px' });
  p.card.dataset.side = at.side;
}

/** One frame of the tours: start the first one that applies, show the running one unless something covers the room. */
export function updateTours() {
  if (!tourHost.inRoom()) {
    if (tourState.group || tourState.visible) dropTour();
    return;
  }
  if (!tourState.group) {
    if (tourState.allSeen || !tourState.groups.length) return;
    if (tourHost.blocking()) return;
    const g = tourState.groups.find((x) => !isSeen(x) && availableSteps(x).length > 0 && applies(x));
    if (!g) {
      if (tourState.groups.every(isSeen)) tourState.allSeen = true;
      return;
    }
    tourState.group = g;
    tourState.at = g.steps.indexOf(availableSteps(g)[0]);
    tourState.contentSig = null;
  }
  const g = tourState.group;
  const shown = shownStep(g);
  if (!shown) {
    dropTour();
    return;
  }
  if (tourHost.blocking()) {
    hideCard();
    return;
  }
  showTourStep(g, shown);
}

/* ---------- keys ---------- */

function tourKey(event) {
  if (!tourState.visible) return;
  const p = tourState.parts;
  const inside = p.card.contains(event.target);
  event.stopImmediatePropagation();
  if (!inside || event.key === 'Backspace') event.preventDefault();
  if (event.type !== 'keydown') return;
  if (event.key === 'Escape' && inside) {
    // as the page's other pop-ups close with it: the tour ends as with "知道了" (from outside
    // the card it first takes the focus back, as every other key does)
    event.preventDefault();
    finish();
  } else if (event.key === 'Tab') {
    event.preventDefault();
    const other = document.activeElement === p.next && !p.help.hidden ? p.help : p.next;
    other.focus();
  } else if (!inside) {
    p.next.focus();
  }
}

/* ---------- the four groups ---------- */

const inRoomNow = () => engineLive() && !!snap().room_id && showsRoom();
const asPlayer = () => inRoomNow() && mySeat() === 'player';
function otherPlayerPresent() {
  const rs = snap().room_state;
  return !!rs && Array.isArray(rs.members) && rs.members.some((m) => m && m.id !== rs.you && (m.seat || 'player') === 'player'
    && !m.metronome && !m.pgm && !blockedMember(m));
}
const asHost = () => asPlayer() && canManage() && otherPlayerPresent();
const listenerPresent = () => audienceList(snap()).some((m) => m.id !== (snap().room_state || {}).you);
const fohNow = () => inRoomNow() && (mySeat() === 'foh' || (mySeat() === 'player' && pickedFoh()));
const inFohSeat = () => mySeat() === 'foh';
const MIXER_LINES_FOH = ['觀眾聽到的聲音由你來調。', '你照樣可以彈，耳機也跟原本一樣！'];

export function roomTours(pictures = () => '') {
  return [
    {
      id: 'player', seenKey: 'vt-tour-player-seen', tag: '第一次進練團室', when: asPlayer,
      steps: [
        { target: '#mixer-strip', head: '這是你的耳機混音', lines: ['這裡調的只影響你自己的耳機，', '別人聽到的不會變。', '放心調！'], helpId: 'monitor' },
        {
          target: '#mixer-strip .mix-track > .mix-ch.own', head: '聽不到自己，要調錄音介面', helpId: 'monitor', pics: () => pictures('monitor'),
          lines: ['Vantrelo 不會把你的聲音傳回耳機。', '把錄音介面的 MONITOR MIX 旋鈕轉到 INPUT & USB 之間，', '就能同時聽到自己和團員。', '沒有這顆旋鈕，就上網查你的介面怎麼調監聽比例～'],
        },
        {
          target: '#mixer-strip .mix-strip-solo', head: '輪流 Solo 可以排棒次', helpId: 'room', available: () => !!(soloView() && soloView().supported),
          lines: ['按「Solo 棒次」報名排隊，', 'Solo 完交棒給下一位。', '輪到你時，耳機會響提示音！'],
        },
        {
          target: '#sb-tab-backing, #sb-tool-backing', helpId: 'pgm',
          // without the shell's video tools the step offers files alone, and says why
          get head() { return tourHost.youtubeMissing() ? '放音檔當伴奏' : '放 YouTube 或音檔當伴奏'; },
          get lines() {
            const missing = tourHost.youtubeMissing();
            const how = missing ? ['按「選曲」選自己的音檔。', missing + '。'] : ['按「選曲」貼上 YouTube 網址，', '或選自己的音檔。'];
            return [...how, '按播放後，房裡每個人會同時聽到。', '誰都可以放、暫停、拖進度！'];
          },
        },
        { target: '#sb-tab-record', head: '把這次練團錄下來', lines: ['按「錄音」可以分軌錄下每個人的聲音。', '檔案只存在你自己的電腦！'], helpId: 'room' },
        { target: '#sidebar [data-sb="chart"]', head: '譜架：找譜、一起看譜', lines: ['按這裡打開譜架，', '可以搜尋和弦譜、轉 key。', '也可以分享給房裡的人一起看！'], helpId: 'room' },
      ],
    },
    {
      id: 'host', seenKey: 'vt-tour-host-seen', tag: '你是房主', when: asHost,
      steps: [
        {
          target: '#mixer-strip .mix-track > .mix-ch:not(.own):not(.device):not(.master) > .mix-name', head: '點團員的名牌可以請他離開', helpId: 'host',
          lines: ['點推桿上面團員的名牌，會打開他的小卡。', '掛機不在的人可以請他離開！'],
        },
        {
          target: '#sidebar [data-sb="live"]', head: '開直播、找人當音控', helpId: 'host', available: () => liveButtonState(snap(), roleContext()) !== null,
          lines: ['按這裡開放觀眾進來聽。', '之後可以指定一個人當音控，', '幫觀眾調聲音！'],
        },
      ],
    },
    {
      id: 'host_live', seenKey: 'vt-tour-host-live-seen', tag: '你是房主 · 開直播後',
      when: () => asHost() && !!(snap().room_state && snap().room_state.live) && listenerPresent(),
      steps: [
        { target: '#audience-row .aud-scroll', head: '點觀眾可以請他當音控', lines: ['右上角是進來聽的觀眾。', '點頭像會打開他的小卡，', '可以請他當音控！'], helpId: 'host' },
      ],
    },
    {
      id: 'foh', seenKey: 'vt-tour-foh-seen', when: fohNow,
      tag: (n, total) => (isHost() ? '你現在是音控' : '房主請你當音控') + (total > 1 ? ' · ' + n + ' / ' + total : ''),
      steps: [
        { target: '#mixer-strip .mix-body', head: '你現在是音控', lines: MIXER_LINES_FOH, helpId: 'foh', available: () => !inFohSeat() },
        { target: '#mixer-strip .mix-body', head: '你現在是音控', lines: ['觀眾聽到的聲音由你來調！'], helpId: 'foh', available: inFohSeat },
        {
          target: '#mixer-strip .mix-masters [data-key="live-master"]', head: '這一軌是觀眾聽到的', helpId: 'foh',
          lines: ['點「外場」，左邊每一軌就改調直播的音量。', '你的耳機也會改聽外場！'],
        },
        {
          target: '#mixer-strip .mix-masters [data-key="master"]', head: '點回來調自己的耳機', helpId: 'foh', available: () => !inFohSeat(),
          lines: ['點「監聽」就回到你自己的耳機混音。', '只有你聽到，不影響觀眾！'],
        },
      ],
    },
  ];
}

/** The tours take the keys while their card shows. */
export function installTourKeys() {
  for (const type of ['keydown', 'keyup', 'keypress']) onCaptureKey('tour', type, tourKey);
}

/** The shown card as an overlay: what stands over the room (the message windows) gives way to it. */
export const tourOverlay = { kind: 'card', close: () => dropTour(), isOpen: () => tourState.visible };
