// The help panel: a modal dialog with the topics new players ask about most, a table of
// contents on the left and one topic on the right. Windows gets one more topic.
import { engineBridge } from '../engine/engine-bridge.js';
import { el, svg } from '../base/dom.js';
import { onCaptureKey } from '../base/key-capture.js';
import { registerOverlay } from '../stage/overlays.js';
import { actions } from '../stage/actions.js';

export const helpState = { open: false, topic: null, platform: 'macos', root: null };

// Bodies: [kind, content]; in texts ⟦…⟧ is an on-screen control and ⟨…⟩ a device or knob.
// Without YouTube (`noYoutube`: why not) the backing track's texts offer files alone and say so.
export function helpTopics(platform, noYoutube = null) {
  const win = platform === 'windows';
  const youtube = !noYoutube;
  const why = youtube ? '' : '(' + noYoutube + ')';
  const topics = [
    { id: 'monitor', q: '聽不到自己的聲音', body: [
      ['title', '聽不到自己的聲音：調整錄音介面的監聽旋鈕'],
      ['p', 'Vantrelo 不會把你的聲音傳回耳機，因為繞一圈回來會慢半拍。你在耳機裡聽到的自己，是錄音介面直接送出的聲音，所以混音器上你那一軌會標示 ⟦直接監聽⟧。'],
      ['pics', 'monitor'],
      ['ul', ['⟨SSL 2 / 2+⟩：把 MONITOR MIX 旋鈕轉到中間', '⟨Focusrite Scarlett⟩：打開 Direct Monitor', '⟨其他介面⟩：找標有 MONITOR、MIX 或 DIRECT 的旋鈕或按鈕']],
    ] },
    { id: 'clipping', q: '聲音爆掉、破音', body: [
      ['title', '聲音爆掉、破音：把 GAIN 轉小'],
      ['p', '用最大的力道彈，同時看地圖下方混音器最左邊 ⟦我⟧ 那一軌的音量表：'],
      ['pics', 'clipping'],
      ['ul', ['把錄音介面的 ⟨GAIN⟩ 旋鈕轉小，直到彈最大聲也不會變紅', '有接效果器或 DAW 的話，它們的輸出音量也要一起調小']],
    ] },
    { id: 'pgm', q: '播放 PGM 伴奏', body: [
      ['title', '播放 PGM 伴奏'],
      ['p', youtube ? '⟦伴奏機⟧ 在右側欄的工具分頁，可以放 YouTube 影片，也可以放自己的音檔。' : '⟦伴奏機⟧ 在右側欄的工具分頁，可以放自己的音檔' + why + '。'],
      ['ol', [
        ...(youtube ? ['放 YouTube：按 ⟦選曲⟧ 的 ⟦貼 YouTube⟧，貼上影片網址（' + (win ? 'Ctrl+V' : '⌘V') + '）後按 ⟦載入⟧'] : []),
        '放自己的音檔：按 ⟦選曲⟧ 的 ⟦選檔案⟧，選好檔案就會載入', '按 ⟦播放⟧ 開始，大家會同時聽到']],
      ['ul', ['房裡每個人都可以播放、暫停、拖進度條跳到想聽的地方', '伴奏是從放歌那個人的電腦送出去的，建議由網路最穩的人來放']],
    ] },
    { id: 'metro', q: '使用節拍器', body: [
      ['title', '使用節拍器'],
      ['p', '⟦節拍器⟧ 在右側欄的工具分頁，房裡大家聽同一個節拍器。'],
      ['ol', ['按 ⟦● 開始⟧，全團一起聽到，再按一次停止', '按 ⟦−⟧、⟦+⟧ 調速度，或點速度直接打數字', '不知道速度：跟著歌連按 ⟦跟著點⟧，節拍器會跟上', '拍號、重音：按 ⟦設定⟧ 選四分或八分音符、每小節幾拍，點每一拍切換重音']],
      ['ul', ['房裡每個人都可以開始、停止、調速度；改速度會從第 1 拍重新數', '節拍器是從按開始那個人的電腦送出去的，建議由網路最穩的人來開', '太大聲就調耳機混音裡的節拍器那一軌，只影響你自己']],
    ] },
    { id: 'room', q: '練團室裡的工具', body: [
      ['title', '練團室裡的工具'],
      ['p', '地圖下方是你自己的 ⟦耳機混音⟧，右側欄有伴奏機、節拍器、錄音和譜架。'],
      ['ul', ['⟦耳機混音⟧：每位團員一軌，你調的只影響自己的耳機，別人聽到的不會變', '⟦Solo 棒次⟧：在 ⟦耳機混音⟧ 的標題列。按 ⟦我要排隊⟧ 報名，Solo 完按 ⟦結束並交棒⟧ 交給下一位，輪到你時耳機會響提示音', youtube ? '⟦伴奏機⟧：放 YouTube 或自己的音檔，房裡每個人同時聽到' : '⟦伴奏機⟧：放自己的音檔' + why + '，房裡每個人同時聽到', '⟦節拍器⟧：按 ⟦● 開始⟧，全團一起聽到', '⟦錄音⟧：按 ⟦● 開始⟧，每位團員、你自己各錄成一個檔案，只存在你自己的電腦', '⟦譜架⟧：搜歌名找譜、點 key 轉調，按 ⟦邀請大家看這份⟧ 分享給房裡的人一起看']],
    ] },
    { id: 'host', q: '房主能做的事', body: [
      ['title', '房主能做的事'],
      ['p', '你開的房，由你來管。'],
      ['ul', ['請人離開：點混音器推桿上面團員的名牌（或地圖上的角色）打開小卡，按 ⟦請他離開練團室⟧，再按一次確認。適合請掛機不在的人，被請走的人一分鐘內進不來', '關房：按側欄的 ⟦關房⟧，確認後房裡的人都會回到大廳', '開放觀眾：按側欄的 ⟦開放觀眾⟧，確認後任何人都能進來聽直播，觀眾不佔樂手位子。要停就按 ⟦● 直播中⟧，選 ⟦停止開放⟧', '請人當音控：點地圖右上角的觀眾頭像或團員名牌，按 ⟦請他當音控⟧。也可以在混音器標題列的 ⟦音控⟧ 選人', '收回音控：在混音器標題列的 ⟦音控⟧ 選 ⟦沒有人⟧']],
    ] },
    { id: 'foh', q: '音控與外場', body: [
      ['title', '音控與外場'],
      ['p', '直播時，觀眾聽到的是 ⟦外場⟧ 的混音，由房主選的音控來調。沒有選人的時候，由伺服器照現在的推桿自動混。'],
      ['ul', ['幫觀眾調聲音：被選為音控的人，混音器最右邊會多 ⟦監聽⟧ 和 ⟦外場⟧ 兩軌。點 ⟦外場⟧，左邊每一軌就改調直播的音量。台上的樂手被選為音控，照樣可以彈', '⟦監聽⟧ 和 ⟦外場⟧ 的差別：⟦監聽⟧ 是你自己的耳機混音，只有你聽到；⟦外場⟧ 是觀眾聽到的，點哪一軌，耳機就聽哪一份', '⟦即時⟧ / ⟦觀眾⟧：坐音控席的人在 ⟦外場⟧ 那一軌有這個開關。⟦即時⟧ 聽房裡此刻的聲音，⟦觀眾⟧ 聽觀眾實際聽到的直播，會晚約 8 秒', '音控席不能做的事：不能彈、聲音不會送出去，不佔樂手位子，沒有 ⟦監聽⟧ 那一軌，側欄只有 ⟦錄音⟧', '離開音控席：按混音器標題列的 ⟦離開音控席⟧，變回原本的身分（原本不在房裡的回大廳）。房主的音控會變成 ⟦沒有人⟧，要再選才能坐回來']],
    ] },
    { id: 'daw', q: '用 DAW 的效果器', body: [
      ['title', '用 DAW 的音箱模擬與效果器'],
      ['p', '安裝 Vantrelo 的 DAW 外掛，就能把 DAW 處理過的聲音送進練團室。'],
      ['ol', win
        ? ['打開 ⟦錄音介面設定⟧（練團室裡在右側欄），按輸入清單最下面的 ⟦＋ 安裝 DAW 外掛…⟧。Windows 跳出管理員確認時，按「是」', '先關掉 Vantrelo：它正在用錄音介面，不關的話 DAW 選不到介面', '打開 DAW、音訊裝置選你的錄音介面，在 master 軌的最後一格插入「Vantrelo」外掛（在 VST3 外掛裡找；Ableton、Cubase、Reaper、FL Studio 都可以，Pro Tools 不支援）', '彈的那一軌打開輸入監聽', '再打開 Vantrelo，App 跳出「偵測到 DAW 外掛，要改用它嗎？」時，按 ⟦改用⟧。如果 Vantrelo 說錄音介面開不起來（介面被 DAW 佔著），按 ⟦換錄音介面⟧，輸入選「DAW（Vantrelo 外掛）」再按 ⟦套用⟧']
        : ['打開 ⟦錄音介面設定⟧（練團室裡在右側欄），按輸入清單最下面的 ⟦＋ 安裝 DAW 外掛…⟧', '重新開啟 DAW，在 master 軌的最後一格插入「Vantrelo」外掛（Logic、GarageBand 在 Audio Units 裡，其他 DAW 在 VST3 裡）', 'App 跳出「偵測到 DAW 外掛，要改用它嗎？」時，按 ⟦改用⟧']],
      ['p', win
        ? '外掛上顯示「已連上 Vantrelo」就完成了。之後每次都先開 DAW、再開 Vantrelo；合奏中要重開 DAW，先關掉 Vantrelo。DAW 的取樣率請設為 48 或 44.1 kHz。完整步驟請見官網的常見問題。'
        : '外掛上顯示「已連上 Vantrelo」就完成了。DAW 的取樣率請設為 48 或 44.1 kHz。完整步驟請見官網的常見問題。'],
    ] },
    { id: 'wifi', q: 'Wi-Fi 聲音斷斷續續', body: win ? [
      ['title', '用 Wi-Fi 時聲音斷斷續續'],
      ['p', 'Wi-Fi 容易被牆壁、別人的網路干擾，聲音會一陣一陣延遲。'],
      ['ol', ['最好改用網路線，接上後 Vantrelo 會自動改走網路線', '只能用 Wi-Fi 的話，盡量靠近路由器，練團時先暫停下載、更新和影片串流']],
    ] : [
      ['title', '用 Wi-Fi 時聲音斷斷續續'],
      ['p', '最好改用網路線。Mac 的 AirDrop、接力等功能會定時佔用 Wi-Fi 搜尋附近的 Apple 裝置，讓聲音一陣一陣延遲。如果只能用 Wi-Fi：'],
      ['ol', ['打開「系統設定」→「一般」→「AirDrop 與接續互通」', '把 AirDrop 設為「均不允許」，並關閉「接力」和「AirPlay 接收器」', '練完團再把它們打開']],
    ] },
    { id: 'social', q: '私訊、追蹤別人', body: [
      ['title', '私訊、追蹤別人'],
      ['ol', ['按 ⟦找 Jam 咖⟧ 打開名單', '點對方的名字（或按右鍵）打開小卡，就可以私訊、追蹤或封鎖', '私訊對話的頭像在畫面右下角，點一下就能打開']],
      ['p', '你追蹤的人上線時，會收到通知。'],
    ] },
  ];
  if (win) {
    topics.push({ id: 'windows', q: 'Windows 聽不到樂器', body: [
      ['title', 'Windows 聽不到樂器、團員也聽不到你'],
      ['ol', ['到「設定」→「隱私權與安全性」→「麥克風」（Windows 10 是「設定」→「隱私權」→「麥克風」），打開「讓桌面應用程式存取您的麥克風」', '錄音介面廠商有提供 ASIO 驅動的話，到廠商官網下載安裝，Vantrelo 會自動用它，延遲比較低', '錄音介面有很多軌卻只出現 2 軌：到 Windows 的「聲音」→「錄製」→ 你的錄音介面 →「內容」→「進階」，取消「啟用音訊增強」，再重開 Vantrelo']],
    ] });
  }
  return topics;
}

/** Text with its ⟦control⟧ and ⟨device⟩ marks as chips; the marks themselves are not shown. */
export function markedText(text) {
  const nodes = [];
  const re = /⟦([^⟧]*)⟧|⟨([^⟩]*)⟩/g;
  let last = 0;
  let m;
  while ((m = re.exec(text))) {
    if (m.index > last) nodes.push(document.createTextNode(text.slice(last, m.index)));
    nodes.push(el('span', { class: m[1] !== undefined ? 'oat-ui' : 'hp-key', text: m[1] !== undefined ? m[1] : m[2] }));
    last = re.lastIndex;
  }
  if (last < text.length) nodes.push(document.createTextNode(text.slice(last)));
  return nodes;
}

const rect = (x, y, w, h, fill) => svg('rect', { x, y, width: w, height: h, fill });

function knob(angle) {
  return el('span', { class: 'hp-knob' },
    svg('svg', { viewBox: '0 0 16 16', 'shape-rendering': 'crispEdges', class: 'hp-knob-svg' },
      rect(4, 2, 8, 12, '#6b6f7a'), rect(2, 4, 12, 8, '#6b6f7a'), rect(3, 3, 10, 10, '#6b6f7a'), rect(4, 4, 8, 8, '#3b3e46'),
      svg('g', { transform: 'rotate(' + angle + ' 8 8)' }, rect(7, 3, 2, 4, '#f1c75b'))),
    el('span', { class: 'hp-labs' }, el('span', { class: 'hp-lab', text: 'IN' }), el('span', { class: 'hp-lab', text: 'USB' })));
}

function levelBar(level, clip) {
  const h = Math.round(24 * level);
  const colour = clip ? '#e2483a' : level > 0.8 ? '#e8c040' : '#5fae4a';
  return svg('svg', { viewBox: '0 0 8 24', 'shape-rendering': 'crispEdges', class: 'hp-bar-svg' },
    rect(2, 0, 4, 24, '#3b3e46'), rect(2, 24 - h, 4, h, colour), ...(clip ? [rect(2, 0, 4, 2, '#ff7a6a')] : []));
}

const PICTURES = {
  monitor: [[() => knob(-135), '轉到 INPUT', '聽不到團員', false], [() => knob(0), '轉到中間', '兩邊都聽得到 ✓', true], [() => knob(135), '轉到 USB', '聽不到自己', false]],
  clipping: [[() => levelBar(1, true), '碰頂變紅', '太大聲', false], [() => levelBar(0.85, false), '接近頂端但不變紅', '剛好 ✓', true], [() => levelBar(0.25, false), '只到底下一點', '太小聲', false]],
};

/** The pictures of a topic (`monitor`, `clipping`) as one element. */
export function helpPictures(kind) {
  return el('div', { class: 'hp-pics' }, ...PICTURES[kind].map(([draw, a, b, good]) => el('div', { class: good ? 'hp-pic ok' : 'hp-pic' },
    draw(), el('div', { class: good ? 'good' : 'bad' }, el('div', { text: a }), el('div', { text: b })))));
}

function bodyNodes(body) {
  return body.map(([kind, content]) => {
    if (kind === 'title') return el('div', { class: 'hp-title' }, ...markedText(content));
    if (kind === 'p') return el('p', {}, ...markedText(content));
    if (kind === 'ol' || kind === 'ul') return el(kind, {}, ...content.map((t) => el('li', {}, ...markedText(t))));
    return helpPictures(content);
  });
}

/** The help font size: the music-stand tab in a room, else the hall's first tab; at least 18. */
export function helpFontSize() {
  const source = document.body.classList.contains('studio') ? document.querySelector('#sidebar .sb-chart') : document.querySelector('#hall .hall-tab');
  const size = source ? parseFloat(getComputedStyle(source).fontSize) : NaN;
  return Number.isFinite(size) ? Math.max(18, Math.round(size)) : 18;
}

function build() {
  const toc = el('div', { class: 'hp-toc', role: 'tablist' });
  const card = el('div', { class: 'hp-card' });
  const ok = el('button', { type: 'button', class: 'hp-ok', text: '知道了', onclick: () => closeHelp() });
  const box = el('div', { class: 'hp-box', role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': 'hp-head-title' },
    el('div', { class: 'hp-head' }, el('span', { id: 'hp-head-title', text: '說明' }),
      el('button', { type: 'button', class: 'hp-close', 'aria-label': '關閉', text: '×', onclick: () => closeHelp() })),
    toc, el('div', { class: 'hp-body' }, card, el('div', { class: 'hp-foot' }, el('span', { text: '按 Esc 或點旁邊的暗處就能關閉' }), ok)));
  const root = el('div', { id: 'help-panel', hidden: true }, box);
  root.addEventListener('click', (event) => { if (event.target === root) closeHelp(); });
  toc.addEventListener('click', (event) => {
    const b = event.target.closest('[data-topic]');
    if (b) chooseTopic(b.getAttribute('data-topic'));
  });
  Object.assign(root, { toc, card, ok });
  document.body.appendChild(root);
  helpState.root = root;
}

const youtubeMissing = () => (actions.has('youtubeMissing') ? actions.youtubeMissing() : null);

function renderHelp() {
  const topics = helpTopics(helpState.platform, youtubeMissing());
  const topic = topics.find((t) => t.id === helpState.topic) || topics[0];
  const root = helpState.root;
  root.toc.replaceChildren(...topics.map((t) => el('button', {
    type: 'button', role: 'tab', 'data-topic': t.id, class: t === topic ? 'on' : null, 'aria-current': t === topic ? 'true' : null, text: t.q,
  })));
  root.card.replaceChildren(...bodyNodes(topic.body));
  root.shownTopic = topic.id;
  return topic.id;
}

export function openHelp(topic, from = 'link') {
  if (!helpState.root) build();
  const was = helpState.open;
  if (topic !== undefined) helpState.topic = topic;
  helpState.open = true;
  helpState.root.style.setProperty('--hf', helpFontSize() + 'px');
  const shown = renderHelp();
  helpState.root.hidden = false;
  helpState.root.ok.focus();
  if (!was) engineBridge.report('help_open', { from, topic: shown });
}

function chooseTopic(id) {
  if (!helpTopics(helpState.platform).some((t) => t.id === id)) return;
  const before = helpState.root.shownTopic;
  helpState.topic = id;
  renderHelp();
  if (id !== before) engineBridge.report('help_topic', { topic: id });
}

export function closeHelp() {
  helpState.open = false;
  if (helpState.root) helpState.root.hidden = true;
}

export function installHelp() {
  registerOverlay('help', { kind: 'dialog', open: (topic, from) => openHelp(topic, from), close: closeHelp, isOpen: () => helpState.open });
  onCaptureKey('help', 'keydown', (event) => {
    if (!helpState.open || event.key !== 'Escape') return;
    event.preventDefault();
    event.stopImmediatePropagation();
    closeHelp();
  });
  window.addEventListener('resize', () => { if (helpState.open) helpState.root.style.setProperty('--hf', helpFontSize() + 'px'); });
  if (engineBridge.native) {
    engineBridge.appInfo().then((info) => {
      if (!info || !info.platform) return;
      helpState.platform = info.platform;
      if (helpState.open) renderHelp();
    }, () => {});
  }
}
