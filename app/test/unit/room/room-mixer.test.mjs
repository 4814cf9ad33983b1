// The room's pure pieces: level meters, the strip's value texts, connection grades with their
// on/off times, the solo rotation's buttons and tags, the room's refusal and rental texts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createLevelStore, tickLevels, levelOf, barOf, takeBarLevels, levelFill, meterChangesIn, drawKnob, drawPanKnob } from '../../../src/room/levels.js';
import { faderDb, levelText, snapPan, panText, hicutText, reverbText, drawMeter } from '../../../src/room/mixer.js';
import {
  gradeRoom, latencyGrade, levelGrade, DEFAULT_THRESHOLDS, readThresholds, ownLatency, linkIconHtml, placeLine, memberLinkTip, ROOM_UNSTABLE,
} from '../../../src/session/net-grades.js';
import { mutualLatency } from '../../../src/engine/selectors.js';
import { soloActions, soloTag } from '../../../src/room/solo.js';
import { refusedText, echoTexts } from '../../../src/room/room-messages.js';
import { clockText, extendReason, extendError, titleText } from '../../../src/room/sidebar.js';
import { listenLink, liveFader, liveStatusLine } from '../../../src/room/live.js';
import { audienceList, pausedText } from '../../../src/room/audience-row.js';

const reading = (fields) => ({ room_id: 'r1', stream_levels: [], input_levels: [], inputs: [], ...fields });

test('meters fall 20 dB a second from a peak and rise to new readings; master clip marks last 1 s', () => {
  const store = createLevelStore();
  tickLevels(0, reading({ stream_levels: [[2, -6]] }), store);
  assert.equal(levelOf({ id: 2 }, 0, store).db, -6);
  let s = reading({ stream_levels: [[2, -80]] });
  for (let t = 50; t <= 1000; t += 50) tickLevels(t, s, store);
  assert.ok(Math.abs(levelOf({ id: 2 }, 1000, store).db + 26) < 1e-9, 'a second later: -26 dB');
  for (let t = 1050; t <= 3000; t += 50) tickLevels(t, s, store);
  assert.equal(levelOf({ id: 2 }, 3000, store).db, -60, 'the floor after three seconds');
  // a "state" push keeps the last meters' lists: the old peak is not taken in again
  s = { ...s };
  tickLevels(3050, s, store);
  assert.equal(levelOf({ id: 2 }, 3050, store).db, -60);
  // masters clip at -1.05 dB and above, for one second
  tickLevels(4000, reading({ monitor_level: -1.0 }), store);
  assert.equal(levelOf({ master: true, key: 'master' }, 4999, store).clip, true);
  assert.equal(levelOf({ master: true, key: 'master' }, 5001, store).clip, false);
  tickLevels(6000, reading({ monitor_level: -1.1 }), store);
  assert.equal(levelOf({ master: true, key: 'master' }, 6001, store).clip, false);
  // "me" is the loudest chosen input; other strips clip at 0 dB
  tickLevels(7000, reading({ input_levels: [-30, -12, -3], inputs: [1, 2] }), store);
  assert.equal(levelOf({ me: true }, 7000, store).db, -12);
  tickLevels(7000, reading({ stream_levels: [[3, 0]] }), store);
  assert.equal(levelOf({ id: 3 }, 7000, store).clip, true);
  // a new room clears every mark and bar
  takeBarLevels([[3, -1]], 7000, true, store);
  assert.equal(barOf(3, 7100, store).clip, true);
  tickLevels(7200, reading({ room_id: 'r2' }), store);
  assert.deepEqual(barOf(3, 7200, store), { fill: 0, clip: false });
  assert.equal(levelOf({ master: true, key: 'master' }, 7200, store).db, -60);
});

test('a meter\'s next change by time alone: the step or clip mark it shows is the same until then and differs at it', () => {
  const steps = 57;
  const shows = (row, t, store, snap) => {
    tickLevels(t, snap, store);
    const { db, clip } = levelOf(row, t, store);
    return Math.round(levelFill(db) * steps) + (clip ? 'c' : '');
  };
  const cases = [
    { name: 'a strip at -6 dB', row: { id: 2 }, read: { stream_levels: [[2, -6]] } },
    { name: 'a strip just over a step', row: { id: 2 }, read: { stream_levels: [[2, -30.5]] } },
    { name: 'a strip one step above the floor', row: { id: 2 }, read: { stream_levels: [[2, -59]] } },
    { name: 'a strip at 0 dB, clipping', row: { id: 2 }, read: { stream_levels: [[2, 0.4]] } },
    { name: 'the master clipping at -1 dB', row: { master: true, key: 'master' }, read: { monitor_level: -1 } },
    { name: 'my strip, the loudest chosen input', row: { me: true }, read: { input_levels: [-40, -20], inputs: [1, 2] } },
  ];
  for (const c of cases) {
    const store = createLevelStore();
    const snap = reading(c.read);
    const first = shows(c.row, 1000, store, snap);
    const due = meterChangesIn(c.row, 1000, steps, store);
    assert.ok(due > 1 && due < 1100, c.name + ': due in ' + due);
    // the fall is taken step by step up to just before the change, then over it
    for (let t = 1000; t < 1000 + due - 1.5; t += 7) assert.equal(shows(c.row, t, store, snap), first, c.name + ' at +' + (t - 1000));
    assert.equal(shows(c.row, 1000 + due - 1.5, store, snap), first, c.name + ' just before');
    assert.notEqual(shows(c.row, 1000 + due, store, snap), first, c.name + ' at its time');
  }
  // at the floor nothing changes with time
  const store = createLevelStore();
  tickLevels(0, reading({ stream_levels: [[2, -75]] }), store);
  assert.equal(meterChangesIn({ id: 2 }, 0, steps, store), Infinity);
  assert.equal(meterChangesIn({ id: 9 }, 0, steps, store), Infinity, 'a strip never read');
});

test('a reading told again holds its level; left alone it stands 700 ms and then falls', () => {
  // each case: member 2's readings (each a new list, as each message brings) and the level shown
  // at frames between them, in time order
  const cases = [
    { name: 'a steady level told twice a second', steps: [['read', 0, -40], ['see', 250, -40], ['read', 500, -40], ['see', 900, -40], ['read', 1000, -40], ['read', 1500, -40], ['see', 2200, -40]] },
    { name: 'one reading left alone', steps: [['read', 0, -40], ['see', 699, -40], ['see', 1200, -50], ['see', 3000, -60]] },
    { name: 'a lower reading: the fall starts at once', steps: [['read', 0, -6], ['read', 100, -50], ['see', 200, -10], ['see', 1100, -28]] },
    { name: 'a higher reading raises the level at once', steps: [['read', 0, -30], ['read', 300, -10], ['see', 1000, -10], ['see', 1100, -12]] },
  ];
  for (const c of cases) {
    const store = createLevelStore();
    let snap = null;
    for (const [kind, t, db] of c.steps) {
      if (kind === 'read') snap = reading({ stream_levels: [[2, db]] });
      tickLevels(t, snap, store);
      const shown = levelOf({ id: 2 }, t, store).db;
      if (kind === 'see') assert.ok(Math.abs(shown - db) < 1e-9, c.name + ' at ' + t + ': ' + shown);
    }
  }
  // a level that a reading holds changes when the hold has ended and the level fell a step
  const store = createLevelStore();
  tickLevels(0, reading({ stream_levels: [[2, -40]] }), store);
  const due = meterChangesIn({ id: 2 }, 0, 57, store);
  assert.ok(due > 700 && due < 760, 'due in ' + due);
});

test('listener bars: 700 ms old levels count as silence; not a listener, no bars', () => {
  const store = createLevelStore();
  takeBarLevels([[2, -30]], 1000, true, store);
  assert.deepEqual(barOf(2, 1700, store), { fill: 0.5, clip: false });
  assert.deepEqual(barOf(2, 1800, store), { fill: 0, clip: false });
  takeBarLevels([[2, -30]], 2000, false, store);
  assert.equal(barOf(2, 2000, store).fill, 0);
  assert.deepEqual([levelFill(-60), levelFill(-30), levelFill(0), levelFill(6), levelFill(-90)], [0, 0.5, 1, 1, 0]);
});

test('strip values: the fader bottom is -60 dB, pan snaps and reads, hi-cut and reverb texts', () => {
  assert.deepEqual([-30, -29, 0, 24].map(faderDb), [-60, -29, 0, 24]);
  assert.deepEqual([-30, -60, -1, 0, 6].map(levelText), ['-∞', '-∞', '-1 dB', '0 dB', '+6 dB']);
  assert.deepEqual([0.004, -0.35, 1, 0.5].map(panText), ['中', '左 35', '右 100', '右 50']);
  assert.deepEqual([0.02, 0.03, -0.349, 1.4, -2].map(snapPan), [0, 0.05, -0.35, 1, -1]);
  const table = [[0, 'OFF'], [1, '16k'], [100, '2.0k'], [130, '2.0k'], [5, '15k'], [23, '10k'], [50, '5.7k']];
  for (const [v, text] of table) assert.equal(hicutText(v), text, 'hi-cut ' + v);
  assert.deepEqual([0, 35].map(reverbText), ['關', '35']);
});

/** Paints through a rectangle function into a w x h grid of colours. */
function grid(w, h, draw) {
  const cells = Array.from({ length: h }, () => Array(w).fill(null));
  draw((x, y, pw, ph, c) => {
    for (let j = y; j < y + ph; j++) for (let i = x; i < x + pw; i++) if (cells[j] && i >= 0 && i < w) cells[j][i] = c;
  });
  return cells;
}

test('meter art: green to 75 %, yellow to 95 %, red above, cut at the level, with its cap', () => {
  const full = grid(7, 60, (put) => drawMeter(put, 7, 60, 1, false));
  assert.equal(full[59][3], '#86ae70');
  assert.equal(full[59 - 44][3], '#e2ba46');
  assert.equal(full[59 - 56][3], '#dd473b');
  assert.equal(full[0][3], '#716958');
  const half = grid(7, 60, (put) => drawMeter(put, 7, 60, 0.5, true));
  assert.equal(half[59 - 27][3], '#86ae70');
  assert.equal(half[59 - 29][3], null, 'unlit above the level');
  assert.equal(half[1][0], '#ed493d', 'the cap turns red when clipping');
});

test('knob art: the pointer turns with the value, the lamp lights when centred (pan) or above 0', () => {
  const up = grid(17, 17, (put) => drawKnob(put, 8, 9, 0, true));
  assert.equal(up[9 - 4][8], '#f2f2ee', 'pointer straight up');
  assert.equal(up[2][8], '#ffcc33');
  const right = grid(17, 17, (put) => drawKnob(put, 8, 9, 1, false));
  assert.equal(right[9 + 2][8 + 2], '#f2f2ee', 'pointer at +135°: down and right');
  assert.notEqual(right[9 - 4][8], '#f2f2ee', 'nothing straight up');
  assert.equal(right[2][8], '#6b7080');
  const left = grid(17, 17, (put) => drawPanKnob(put, 8, 9, -0.5));
  assert.equal(left[3][2], '#d99a2b', 'the ring is gold from centre to the value (-45° lies between)');
  assert.equal(left[9][0], '#a8977a', 'plain beyond the value (-90°)');
  assert.equal(left[3][14], '#a8977a', 'and plain on the other side');
  const centred = grid(17, 17, (put) => drawPanKnob(put, 8, 9, 0));
  assert.equal(centred[2][8], '#ffcc33');
});

const TH = DEFAULT_THRESHOLDS;
test('grades: latency bounds inclusive, loss and late bounds exclusive', () => {
  assert.deepEqual([25, 25.1, 50, 50.1, null].map((ms) => latencyGrade(ms, TH)), ['green', 'yellow', 'yellow', 'red', null]);
  assert.deepEqual([0.49, 0.5, 1.99, 2].map((v) => levelGrade(v, TH.loss_pct)), ['green', 'yellow', 'yellow', 'red']);
  assert.equal(readThresholds({ ...TH, on_s: '10' }), null);
  assert.equal(readThresholds({ ...TH, latency_ms: { yellow: 25 } }), null);
  assert.deepEqual(readThresholds({ ...TH, extra: 1 }), { ...TH });
});

test('latencies: own from the own stream, else the medians of the incoming; mutual from both round trips', () => {
  const report = { rtt_ms: 10, streams: [{ source: 2, own: false, target_ms: 8, codec_ms: 2 }, { source: 3, own: false, target_ms: 12, codec_ms: 4 }] };
  assert.equal(ownLatency(report), 10 + 10 + 3);
  assert.equal(ownLatency({ ...report, streams: [...report.streams, { source: 1, own: true, target_ms: 5, codec_ms: 1 }] }), 16);
  assert.equal(mutualLatency(report, { id: 2, rtt_ms: 30 }), 20 + 8 + 2);
  assert.equal(mutualLatency(report, { id: 4, rtt_ms: 30 }), null);
  assert.equal(ownLatency({ rtt_ms: 10, streams: [] }), null);
});

const member = (id, fields = {}) => ({ id, name: 'm' + id, rtt_ms: 10, lost: false, ...fields });
const reportFor = (ms) => ({ rtt_ms: 10, streams: ms === null ? [] : [{ source: 2, own: false, target_ms: ms - 10, codec_ms: 0 }] });

test('grades wait out the on/off times: yellow after 10 s, red at once, green after 15 s', () => {
  let prev = {};
  const at = (now, ms) => {
    const g = gradeRoom({ members: [member(1), member(2)], you: 1, report: reportFor(ms), now, prev });
    prev = g.state;
    return g.rows.find((r) => r.id === 2).latency;
  };
  assert.equal(at(0, 20), 'green');
  assert.equal(at(1000, 30), 'green');
  assert.equal(at(10000, 30), 'green', '9 s yellow: still green');
  assert.equal(at(11000, 30), 'yellow', '10 s: yellow');
  assert.equal(at(12000, 60), 'red', 'yellow to red at once');
  assert.equal(at(13000, 20), 'red');
  assert.equal(at(27000, 20), 'red', '14 s green: still red');
  assert.equal(at(28000, 20), 'green', '15 s green: green');
  assert.equal(at(29000, null), null, 'no data drops the record');
});

test('room instability, deducted download loss, blame and labels', () => {
  const quality = [
    { id: 1, up: { lost_pct: 6, late_pct: 0 }, down: { lost_pct: 9, late_pct: 0 } },
    { id: 2, up: { lost_pct: 6, late_pct: 0 }, down: { lost_pct: 9, late_pct: 0 } },
  ];
  const g = gradeRoom({ members: [member(1), member(2)], you: 1, report: { rtt_ms: 10, streams: [] }, quality, now: 0, prev: {} });
  const g2 = gradeRoom({ members: [member(1), member(2)], you: 1, report: { rtt_ms: 10, streams: [] }, quality, now: 10000, prev: g.state });
  assert.equal(g2.room, ROOM_UNSTABLE);
  assert.deepEqual(g2.rows.map((r) => r.labels), [[], []], 'no stream labels while the room is unstable');
  // download 5 % while the others' uploads lose 4 %: 1 % left, yellow
  const q3 = [{ id: 1, down: { lost_pct: 5, late_pct: 0 } }, { id: 2, up: { lost_pct: 4, late_pct: 0 } }, { id: 3, up: { lost_pct: 4, late_pct: 0 } }];
  const g3 = gradeRoom({ members: [member(1), member(2), member(3)], you: 1, report: { rtt_ms: 10, streams: [] }, quality: q3, now: 0, prev: {} });
  const me = g3.rows.find((r) => r.me);
  assert.deepEqual([me.downLost, me.downDeducted, me.raw.down], [1, 4, 'yellow']);
  // latency blame: the one farther from the server gets the label
  const far = gradeRoom({ members: [member(1), member(2, { rtt_ms: 100 })], you: 1, report: { rtt_ms: 10, streams: [{ source: 2, own: false, target_ms: 10 }] }, now: 0, prev: {} });
  const far2 = gradeRoom({ members: [member(1), member(2, { rtt_ms: 100 })], you: 1, report: { rtt_ms: 10, streams: [{ source: 2, own: false, target_ms: 10 }] }, now: 10000, prev: far.state });
  assert.deepEqual(far2.rows.find((r) => r.id === 2).labels, ['延遲太高，會拖拍']);
  const lost = gradeRoom({ members: [member(1), member(2, { lost: true })], you: 1, report: reportFor(20), now: 0, prev: {} });
  assert.deepEqual(lost.rows.find((r) => r.id === 2).labels, ['斷線']);
  assert.equal(lost.rows.find((r) => r.id === 2).latency, null);
});

// On an idle loopback link both round trips are under 2 ms and the jitter buffer's target makes
// up the latency: the figures the page grades are the own latency (round trip + own target +
// codec, else the median of the incoming streams') and the mutual one ((both round trips) / 2 +
// their target + codec), and the blame goes by the round trips alone, so whoever measured a
// fraction of a millisecond more is "far". The figures are two desktop applications' snapshots in
// one room through the stand-ins on this machine.
test('an idle loopback link: 27 ms from the jitter buffer grades yellow, and the blame follows the round trips', () => {
  const report = (rtt) => ({ rtt_ms: rtt, streams: [{ source: 2, own: false, target_ms: 25, codec_ms: 1.33, paused: false }] });
  const grade = (mine, theirs) => {
    const args = { members: [member(1, { rtt_ms: mine }), member(2, { rtt_ms: theirs })], you: 1, report: report(mine) };
    const first = gradeRoom({ ...args, now: 0, prev: {} });
    return gradeRoom({ ...args, now: 10000, prev: first.state }).rows;
  };
  const [me, other] = grade(1.372, 0.496);
  assert.deepEqual([Math.round(me.ms), Math.round(other.ms * 100) / 100], [28, 27.26]);
  assert.deepEqual([me.latency, other.latency], ['yellow', 'yellow'], 'above the 25 ms bound');
  assert.deepEqual([me.labels, other.labels], [['你這邊延遲比較高'], []], 'the own round trip is the larger');
  const [me2, other2] = grade(0.691, 1.385);
  assert.equal(Math.round(me2.ms), 27);
  assert.deepEqual([me2.labels, other2.labels], [[], ['有點延遲']]);
});

test('signal icon, place line and the tooltip', () => {
  const html = linkIconHtml({ up: 'yellow', down: 'red' });
  assert.equal((html.match(/on-yellow/g) || []).length, 2);
  assert.equal((html.match(/on-red/g) || []).length, 1);
  assert.match(html, /sb-link-arw lv-yellow/);
  assert.equal((linkIconHtml({ up: 'green', down: 'green', lost: true }).match(/on-/g) || []).length, 0);
  assert.equal(placeLine('wifi', { country: 'TW', asn: 3462, isp: 'other' }), 'Wi-Fi · 台灣 · 中華電信');
  assert.equal(placeLine(undefined, { country: 'DE', asn: 1, isp: '  Telekom ' }), 'DE · Telekom');
  const tip = memberLinkTip({
    me: false, link: { latency: 'green', up: 'red', down: 'green', ms: 31.6, labels: ['上傳不穩'] }, myRtt: 10, rtt: 30,
    net: 'wired', geo: { country: 'TW', asn: 9674 }, up: { lost_pct: 3, late_pct: 0.25, jitter_ms: 1.26 }, down: null,
  });
  assert.equal(tip, [
    '他的上傳不穩：大家聽他都會斷斷續續', '可能是手機網路或 Wi-Fi,接網路線會比較好', '', '有線 · 台灣 · 遠傳', '互聽延遲:32 ms',
    '你到伺服器:10 ms', '他到伺服器:30 ms', '上傳:掉包 3%,晚到 0.3%,浮動 ±1.3 ms', '下載:還沒有資料',
  ].join('\n'));
});

const view = (fields) => ({ supported: true, version: 1, you: 1, current: null, queue: [], host: false, hostLocked: false, nameOf: (id) => (id === 1 ? '你' : 'm' + id), ...fields });
const labels = (a) => ({ own: a.own.map((b) => b.action + ':' + b.label), host: a.host.map((b) => b.action + ':' + (b.of ?? '') + ':' + b.label) });

test('solo: the buttons by situation, host hand-over, tags', () => {
  assert.deepEqual(labels(soloActions(view({}))), { own: ['join:我要排隊'], host: [] });
  assert.deepEqual(labels(soloActions(view({ queue: [1] }))), { own: ['start:開始我的 Solo', 'cancel:取消排隊'], host: [] });
  assert.deepEqual(labels(soloActions(view({ queue: [2, 1], current: null }))).own, ['cancel:取消排隊']);
  assert.deepEqual(labels(soloActions(view({ current: 1 }))).own, ['pass:結束這輪']);
  assert.deepEqual(labels(soloActions(view({ current: 1, queue: [2] }))).own, ['pass:結束並交棒']);
  assert.deepEqual(labels(soloActions(view({ current: 2, host: true }))).host, ['host_pass:2:交給下一位']);
  assert.deepEqual(labels(soloActions(view({ queue: [3], host: true }))).host, ['host_skip:3:跳過 m3']);
  assert.deepEqual(labels(soloActions(view({ queue: [1, 3], host: true }))).host, [], 'no skip of oneself');
  assert.deepEqual(labels(soloActions(view({ queue: [3], hostLocked: true }))).host, ['host_skip:3:跳過 m3']);
  const v = view({ current: 2, queue: [3, 4, 5] });
  assert.deepEqual([2, 3, 4, 5, 6].map((id) => soloTag(v, id) && soloTag(v, id).text), ['solo中', '下一位', '後面第 2 位', '後面第 3 位', null]);
  assert.equal(soloTag(view({ supported: false, current: 2 }), 2), null);
});

test('room texts: the refusal names the room size; rental clock and window texts; the listening link is https', () => {
  assert.equal(refusedText('full', 3), '房間已經滿了(最多 3 個人)。');
  assert.equal(refusedText('full', undefined), '房間已經滿了(最多 5 個人)。');
  assert.equal(refusedText('gone'), '房間已經關了。');
  assert.deepEqual(echoTexts({ interface: true, returns: [3, 4] }).body.split(' ')[0], 'Input');
  assert.match(echoTexts({ interface: true, returns: [3, 4] }).body, /^Input 3、Input 4 收到的聲音裡/);
  assert.equal(echoTexts({ interface: false }).go, '戴好了，恢復');
  assert.deepEqual([null, 0, 59.9, 600, 3661].map(clockText), ['--:--:--', '00:00:00', '00:00:59', '00:10:00', '01:01:01']);
  const role = { manageLocked: false };
  assert.equal(extendReason(role, 59, 120), '剩不到 1 分鐘，已經不能加時');
  assert.equal(extendReason(role, 300, 330), '已經開到最長 6 小時，不能再加時');
  assert.equal(extendReason(role, 300, 300), null);
  assert.equal(extendReason({ manageLocked: true }, 300, 60), '先現身才能加時');
  assert.equal(extendError('連不上帳號伺服器。'), '加時失敗：連不上帳號伺服器，再試一次');
  assert.equal(extendError(undefined), '加時失敗：連不上伺服器，再試一次');
  assert.equal(titleText({ name: '練團', region: 'tokyo', public: false }, 'K7RM3Q', true), '練團 · 東京 · 邀請碼 K7RM3Q');
  assert.equal(titleText({ name: null, region: 'x', public: true }, 'K7RM3Q', true), '練團室 · 公開');
  assert.equal(listenLink('ab c/d', 'https://vantrelo.app/'), 'https://vantrelo.app/live/?s=ab%20c%2Fd');
  assert.equal(listenLink('s1', 'http://vantrelo.app'), 'https://vantrelo.app/live/?s=s1');
  assert.deepEqual(liveFader(7, true, { live_mix: { faders: [] } }), { db: 0, pan: 0, mute: true }, 'an unlisted metronome counts as muted');
  assert.deepEqual(liveFader(2, false, { live_mix: { faders: [{ id: 2, db: -4, pan: 0.5, mute: false }] } }), { db: -4, pan: 0.5, mute: false });
});

test('live line and audience: players, listeners, web listeners; blocked and broadcast-off rooms', () => {
  const rs = {
    you: 1, foh: null, mixer: null, live: { stream: 's', audience: 2, paused: false },
    members: [{ id: 1, seat: 'player' }, { id: 2 }, { id: 4, seat: 'audience', account: 'b' }, { id: 3, seat: 'audience', account: 'a' }, { id: 9, seat: 'player', metronome: true }],
  };
  const s = { room_id: 'r', room_state: rs, events: { live_listeners: { room_id: 'r', count: 7 } } };
  assert.equal(liveStatusLine(s, { hidden: false }), '● 直播中 · 樂手 2 · 觀眾 2 · 從網頁觀看 7');
  assert.equal(liveStatusLine({ ...s, events: { live_listeners: { room_id: 'x', count: 7 } } }, { hidden: true }), '● 直播中 · 樂手 1 · 觀眾 2 · 從網頁觀看 0');
  assert.deepEqual(audienceList(s).map((m) => m.id), [3, 4]);
  assert.deepEqual(audienceList({ room_state: { ...rs, live: null } }), []);
  assert.equal(pausedText({ room_state: { ...rs, live: { paused: true } } }), '樂手都離開了，5 分鐘沒人回來就會結束');
  assert.equal(pausedText(s), null);
});
