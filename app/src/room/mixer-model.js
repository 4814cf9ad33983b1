// The mixer's rows: who gets a strip, read from the snapshot (the members, then the metronome
// and the backing tracks) or, in prototype mode, the demo band, with each row's link and labels.
import { pageState, snap } from '../engine/page-state.js';
import { channelSettings, blockedMember, mutualLatency } from '../engine/selectors.js';
import { engineBridge } from '../engine/engine-bridge.js';
import { memberLabel } from '../session/room-roles.js';
import { parseLook } from '../avatar/look-code.js';
import { latencyGrade, thresholdLoad } from '../session/net-grades.js';

export const DEFAULT_CHANNEL = Object.freeze({ db: 0, mute: false, solo: false, pan: 0, hicut: 0 });
// Prototype mode's channel settings by source: the demo band's mixer lives in the page.
export const demoChannels = new Map();

// Prototype mode's band: id, name, look, network kind, round trip, link time, grades, labels.
const DEMO_BAND = [
  ['me', '我', 'i=eg', 'wifi', 8, 21, ['green', 'green', 'green'], []],
  [2, '阿明', 'h=bob,i=b', 'wired', 30, 22, ['green', 'red', 'green'], ['上傳不穩']],
  [3, '名字最長十五個字的鼓手先生小姐', 'i=d', 'hotspot', 12, 24, ['green', 'green', 'yellow'], ['下載不穩']],
  [4, '小芬', 'i=v', 'mobile', 14, 18, ['green', 'red', 'yellow'], ['上傳、下載都不穩']],
  [5, 'Keys', 'i=k', undefined, 44, 41, ['yellow', 'green', 'green'], ['有點延遲']],
  [6, '遠方的吉他', 'i=ag', 'unknown', 160, 96, ['red', 'green', 'green'], ['延遲太高，會拖拍']],
  [7, '斷線的人', 'i=w', 'wifi', null, null, [null, null, null], ['斷線']],
];

/** The demo band of prototype mode (settings stay in the page). */
export function demoRows(query = typeof location !== 'undefined' ? new URLSearchParams(location.search) : new URLSearchParams()) {
  const selfMuted = query.get('self-muted') === '1';
  const echo = query.get('echo-paused') === '1';
  const airdrop = query.get('airdrop-tip') === '1';
  const rows = DEMO_BAND.map(([id, name, look, net, rtt, ms, grades, labels]) => {
    const me = id === 'me';
    const source = me ? 1 : id;
    const ch = demoChannels.get(source) || DEFAULT_CHANNEL;
    let [latency, up, down] = grades;
    let shown = labels;
    if (me && airdrop) { up = 'red'; shown = ['上傳不穩']; }
    return {
      key: me ? 'me' : String(id), id, source, me, account: null, gm: false, name, stripName: name, name0: name, lookText: look,
      inst: parseLook(look).instrument || '', sound: id !== 4, muted: !!ch.mute, solo: !!ch.solo, lost: id === 7,
      selfMuted: (me || id === 2) && selfMuted, echoPaused: (me || id === 3) && echo, hidden: false, net, rtt_ms: rtt,
      link: { ms, latency, up, down, labels: shown, lost: id === 7 }, tip: me ? '本週 Jam 1 小時 23 分' : '',
    };
  });
  return { rows, title: '團員 7' };
}

/** The member band: member rows (myself first, then by id), then device rows; and the title. */
export function memberRows(s = snap(), capacity = pageState.capacity) {
  if (!engineBridge.native) return demoRows();
  const rs = s.room_state;
  if (!rs || !Array.isArray(rs.members)) return { rows: [], title: '團員 0' };
  const streams = (s.report && s.report.streams) || [];
  const quality = new Map((s.quality || []).map((q) => [q.id, q]));
  const audible = (m) => streams.some((st) => st.source === m.id && !st.own && !st.paused);
  const looks = s.looks || {};
  const players = rs.members.filter((m) => m && (m.seat || 'player') === 'player' && !m.metronome && !m.pgm && !blockedMember(m));
  players.sort((a, b) => (a.id === rs.you ? -1 : b.id === rs.you ? 1 : a.id - b.id));
  const rows = players.map((m) => {
    const me = m.id === rs.you;
    const ch = channelSettings(m.id) || DEFAULT_CHANNEL;
    const lookText = me ? s.look : looks[m.id];
    const q = quality.get(m.id) || {};
    return {
      key: me ? 'me' : String(m.id), id: me ? 'me' : m.id, source: m.id, me, account: m.account, gm: !!m.gm,
      name: memberLabel(m), stripName: memberLabel(m, false), lookText: lookText || '', inst: parseLook(lookText || '').instrument || '',
      sound: me ? true : audible(m), muted: !!ch.mute, solo: !!ch.solo, lost: !!m.lost, selfMuted: me ? !!s.muted : !!m.muted,
      echoPaused: me ? !!s.echo_paused : !!m.echo_paused, hidden: me && rs.hidden === true, net: me ? s.net : m.net, geo: m.geo,
      up: q.up, down: q.down, rtt_ms: m.rtt_ms, name0: m.name,
    };
  });
  const devices = [];
  const device = (row, owner) => {
    const ms = deviceLatency(s, row.source, owner);
    if (ms === null) return row;
    return { ...row, link: { ms, latency: latencyGrade(ms, thresholdLoad.thresholds) }, tip: '延遲：' + Math.round(ms) };
  };
  const metro = rs.members.find((m) => m && m.metronome);
  if (metro && rs.metronome && rs.metronome.on) {
    const owner = rs.members.find((m) => m.id === metro.metronome_of);
    const own = !!owner && owner.id === rs.you;
    devices.push(device({
      key: String(metro.id), id: metro.id, source: metro.id, device: true, metro: true, own, name: '節拍器', stripName: '節拍器',
      note: !owner ? '全團同一組' : (own ? '你' : owner.name || '團員') + '掌拍', lost: false, sound: true,
    }, own ? 'own' : owner || null));
  }
  for (const m of rs.members) {
    if (!m || !m.pgm || m.pgm.track !== 'music') continue;
    const owner = rs.members.find((x) => x.id === m.pgm.of);
    const own = !!owner && owner.id === rs.you;
    devices.push(device({
      key: String(m.id), id: m.id, source: m.id, device: true, metro: false, own, name: '伴奏', stripName: '伴奏',
      note: (own ? '你' : (owner && owner.name) || '團員') + '放的', lost: false, net: own ? s.net : owner && owner.net, sound: own ? !!(s.pgm && s.pgm.playing) : audible(m),
    }, own ? 'own' : owner || 'nobody'));
  }
  const n = rows.filter((r) => !r.gm).length;
  const cap = rs.capacity || capacity;
  return { rows: rows.concat(devices), title: cap ? '團員 ' + n + '/' + cap : '團員 ' + n };
}

/**
 * How late a device's sound reaches the player, or null: nothing for his own device; a shared
 * metronome (no owner) is half the player's round trip plus its stream's buffer and codec time;
 * another member's device is as late as that member.
 */
export function deviceLatency(s, source, owner) {
  if (owner === 'own' || owner === 'nobody') return null;
  const report = s && s.report;
  if (owner) return mutualLatency(report, owner);
  if (!report || typeof report.rtt_ms !== 'number' || !Number.isFinite(report.rtt_ms)) return null;
  const stream = (report.streams || []).find((st) => st.source === source && !st.own);
  if (!stream || typeof stream.target_ms !== 'number') return null;
  return report.rtt_ms / 2 + stream.target_ms + (stream.codec_ms || 0);
}
