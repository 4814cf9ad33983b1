// Connection grades of a room's members: green / yellow / red for latency, upload and download
// against the service's thresholds, with on/off times so that grades do not flicker, the labels
// and diagnosis texts built from them and the small signal icons.
import { regionNameOf } from './region-names.js';
import { mutualLatency } from '../engine/selectors.js';
export const DEFAULT_THRESHOLDS = Object.freeze({
  latency_ms: { yellow: 25, red: 50 }, loss_pct: { yellow: 0.5, red: 2 }, late_pct: { yellow: 3, red: 8 }, on_s: 10, off_s: 15,
});
export const ROOM_UNSTABLE = '伺服器可能不穩，不是大家的網路';
export { netIcon } from './net-icons.js';
export const connectionKindNames = { wired: '有線', wifi: 'Wi-Fi', hotspot: '熱點', mobile: '行動網路' };
export const countryNames = {
  TW: '台灣', HK: '香港', MO: '澳門', CN: '中國', JP: '日本', KR: '韓國', SG: '新加坡', MY: '馬來西亞', US: '美國', CA: '加拿大', GB: '英國', AU: '澳洲',
};
export const providerNames = {
  3462: '中華電信', 17421: '中華電信(行動)', 24158: '台灣大哥大(行動)', 24163: '台灣大寬頻', 9674: '遠傳', 18419: '大大寬頻', 9416: '和信超媒體',
  38841: '凱擘', 9924: '台灣大寬頻', 4780: '數位聯合', 17709: '亞太電信', 9919: '新世紀資通', 1659: '學術網路', 4760: '電訊盈科', 9304: 'HGC',
  9269: '香港寬頻', 9908: '有線寬頻', 9231: '中國移動香港', 137872: '中國移動香港', 17924: 'SmarTone', 17794: '和記', 23875: 'CSL',
  13335: 'Cloudflare', 9605: 'NTT docomo(行動)', 138384: '樂天行動(行動)', 17676: '軟銀', 4725: '軟銀', 2516: 'KDDI', 4713: 'OCN', 2497: 'IIJ',
  2527: 'So-net', 2518: 'BIGLOBE', 9824: 'J:COM', 9617: 'J:COM', 4721: 'J:COM', 17506: 'ARTERIA', 2519: 'ARTERIA', 17511: 'eo光', 2514: 'NTT PC',
  10013: 'FreeBit', 18126: 'commufa', 4685: '朝日網路', 7679: 'QTnet', 7522: 'STNet',
};

const RANK = { green: 0, yellow: 1, red: 2 };
const finite = (v) => typeof v === 'number' && Number.isFinite(v);
const worse = (a, b) => (a === null ? b : b === null ? a : RANK[a] >= RANK[b] ? a : b);

/** The `signal` record of GET /v1/meta when every bound and both durations are numbers, else null. */
export function readThresholds(signal) {
  if (!signal || typeof signal !== 'object') return null;
  for (const k of ['latency_ms', 'loss_pct', 'late_pct']) if (!signal[k] || !finite(signal[k].yellow) || !finite(signal[k].red)) return null;
  if (!finite(signal.on_s) || !finite(signal.off_s)) return null;
  const pick = (k) => ({ yellow: signal[k].yellow, red: signal[k].red });
  return { latency_ms: pick('latency_ms'), loss_pct: pick('loss_pct'), late_pct: pick('late_pct'), on_s: signal.on_s, off_s: signal.off_s };
}

export const thresholdLoad = { thresholds: DEFAULT_THRESHOLDS, loaded: false, loading: false, failed: false, gen: 0 };

/** Every second: the thresholds follow the sign-in; one GET /v1/meta per sign-in. */
export function loadSignalThresholds(signedIn, bridge) {
  const t = thresholdLoad;
  if (!signedIn) {
    if (t.loaded || t.loading) t.gen += 1;
    Object.assign(t, { thresholds: DEFAULT_THRESHOLDS, loaded: false, loading: false, failed: false });
    return;
  }
  if (t.loaded || t.loading || t.failed || !bridge || !bridge.native) return;
  t.loading = true;
  const gen = t.gen;
  bridge.apiCall('GET', '/v1/meta').then((reply) => {
    if (gen !== t.gen) return;
    t.loading = false;
    const read = readThresholds(reply && reply.signal);
    if (read) Object.assign(t, { thresholds: read, loaded: true });
    else t.failed = true;
  }, () => {
    if (gen !== t.gen) return;
    Object.assign(t, { loading: false, failed: true });
  });
}

/** Latency grade: inclusive bounds. */
export function latencyGrade(ms, th) {
  if (ms === null || ms === undefined) return null;
  return ms <= th.latency_ms.yellow ? 'green' : ms <= th.latency_ms.red ? 'yellow' : 'red';
}
/** A level against {yellow, red}: exclusive bounds. */
export const levelGrade = (v, b) => (v < b.yellow ? 'green' : v < b.red ? 'yellow' : 'red');
export function streamGrade(record, loss, th) {
  if (!record) return null;
  return worse(levelGrade(loss, th.loss_pct), levelGrade(record.late_pct || 0, th.late_pct));
}

const median = (list) => {
  if (!list.length) return null;
  const s = list.slice().sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

/** The player's own latency (hearing himself), or null. */
export function ownLatency(report) {
  if (!report || !finite(report.rtt_ms)) return null;
  const streams = report.streams || [];
  const own = streams.find((s) => s.own);
  if (own && finite(own.target_ms)) return report.rtt_ms + own.target_ms + (own.codec_ms || 0);
  const incoming = streams.filter((s) => !s.own && finite(s.target_ms));
  if (!incoming.length) return null;
  return report.rtt_ms + median(incoming.map((s) => s.target_ms)) + median(incoming.map((s) => s.codec_ms || 0));
}

const isDevice = (m) => !!(m.metronome || m.pgm);

// The shown grade follows the raw one after its on or off time; `due.ms` becomes the least time
// until a shown grade changes by time alone.
function hysteresis(state, key, raw, now, th, due) {
  if (raw === null) {
    delete state[key];
    return null;
  }
  const r = state[key] || (state[key] = { shown: 'green', bad: null, good: null });
  if (raw === 'green') {
    r.bad = null;
    if (r.good === null) r.good = now;
    if (now - r.good >= th.off_s * 1000) r.shown = 'green';
    else due.ms = Math.min(due.ms, r.good + th.off_s * 1000 - now);
  } else {
    r.good = null;
    if (r.bad === null) r.bad = now;
    if (r.shown !== 'green' || now - r.bad >= th.on_s * 1000) r.shown = raw;
    else due.ms = Math.min(due.ms, r.bad + th.on_s * 1000 - now);
  }
  return r.shown;
}

/** Grades a room: {rows, room, state, changesIn}, the last the ms until a shown grade changes by time alone (Infinity: never). */
export function gradeRoom({ members = [], you, report, quality = [], thresholds = DEFAULT_THRESHOLDS, now, prev = {} }) {
  const th = thresholds;
  const state = Object.assign({}, prev);
  const due = { ms: Infinity };
  const q = new Map((quality || []).map((e) => [e.id, e]));
  const graded = members.filter((m) => !isDevice(m));
  const senders = graded.filter((m) => !m.lost && q.get(m.id) && q.get(m.id).up);
  const rows = graded.map((m) => {
    const me = m.id === you;
    const rec = q.get(m.id) || {};
    const others = senders.filter((s) => s.id !== m.id).map((s) => q.get(s.id).up.lost_pct || 0);
    const mean = others.length ? others.reduce((a, b) => a + b, 0) / others.length : 0;
    const downLost = !m.lost && rec.down ? Math.max(0, (rec.down.lost_pct || 0) - mean) : null;
    const downDeducted = downLost === null ? 0 : (rec.down.lost_pct || 0) - downLost;
    const ms = m.lost ? null : me ? ownLatency(report) : mutualLatency(report, m);
    const raw = {
      latency: latencyGrade(ms, th),
      up: m.lost ? null : streamGrade(rec.up, rec.up ? rec.up.lost_pct || 0 : 0, th),
      down: m.lost ? null : streamGrade(rec.down, downLost || 0, th),
    };
    const shown = {};
    for (const k of ['latency', 'up', 'down']) shown[k] = hysteresis(state, m.id + ':' + k, raw[k], now, th, due);
    return { id: m.id, me, ms, ...shown, raw, downLost, downDeducted, labels: [], lost: !!m.lost, rtt: m.rtt_ms };
  });
  const streamShown = rows.filter((r) => !r.lost && (r.up !== null || r.down !== null));
  const bad = (g) => g !== null && g !== 'green';
  const unstable = senders.length >= 2 && streamShown.length >= 1 && streamShown.every((r) => bad(r.up) || bad(r.down));
  const ownRtt = report && finite(report.rtt_ms) ? report.rtt_ms : null;
  let farOne = false;
  const blame = new Map();
  for (const r of rows) {
    if (r.me || r.lost || !bad(r.latency) || !finite(r.rtt) || ownRtt === null) continue;
    if (r.rtt > ownRtt) blame.set(r.id, r.latency === 'red' ? '延遲太高，會拖拍' : '有點延遲');
    else if (ownRtt > r.rtt) farOne = true;
  }
  for (const r of rows) {
    if (r.lost) {
      r.labels = ['斷線'];
      continue;
    }
    if (!unstable) {
      if (bad(r.up) && bad(r.down)) r.labels.push('上傳、下載都不穩');
      else if (bad(r.up)) r.labels.push('上傳不穩');
      else if (bad(r.down)) r.labels.push('下載不穩');
    }
    if (r.me && farOne) r.labels.push('你這邊延遲比較高');
    if (!r.me && blame.has(r.id)) r.labels.push(blame.get(r.id));
  }
  return { rows, room: unstable ? ROOM_UNSTABLE : null, state, changesIn: due.ms };
}

/** The worst of latency, up and down (null when all are null). */
export const worstGrade = (row) => (row ? [row.latency, row.up, row.down].reduce((a, g) => worse(a, g ?? null), null) : null);

const ARROW_UP = 'M2.5 0L5 2.5H3.25V6H1.75V2.5H0Z';
const ARROW_DOWN = 'M2.5 6L5 3.5H3.25V0H1.75V3.5H0Z';
/** The two signal rows (upload, download) as markup. */
export function linkIconHtml(row) {
  const one = (grade, path) => {
    const lit = row && !row.lost && grade ? { green: 3, yellow: 2, red: 1 }[grade] : 0;
    const arw = 'sb-link-arw' + (grade && grade !== 'green' ? ' lv-' + grade : '');
    let bars = '';
    for (let i = 0; i < 3; i++) bars += i < lit ? '<i class="on-' + grade + '"></i>' : '<i></i>';
    return '<span class="sb-link-row"><svg class="' + arw + '" viewBox="0 0 5 6"><path d="' + path + '"/></svg>' + bars + '</span>';
  };
  return '<span class="sb-link-ico">' + one(row && row.up, ARROW_UP) + one(row && row.down, ARROW_DOWN) + '</span>';
}

const pct = (v) => (v === 0 ? '0%' : v < 1 ? v.toFixed(1) + '%' : Math.round(v) + '%');
const msText = (v) => (finite(v) ? Math.round(v) + ' ms' : '—');

/** The place line: connection kind, country, provider. */
export function placeLine(net, geo) {
  const parts = [connectionKindNames[net] || ''];
  if (geo && geo.country) {
    const region = regionNameOf(geo);
    parts.push((countryNames[geo.country] || geo.country) + (region ? ' ' + region + '(參考)' : ''));
  }
  const provider = geo ? providerNames[geo.asn] || String(geo.isp || '').trim() : '';
  parts.push(provider);
  return parts.filter(Boolean).join(' · ');
}

/** The diagnosis tooltip of a decorated row. */
export function memberLinkTip(row) {
  const X = row.me ? '你' : '他';
  const link = row.link || {};
  const isBad = (g) => g !== null && g !== undefined && g !== 'green';
  const lines = [];
  const item = (head, advice) => { lines.push(head); if (advice) lines.push(advice); };
  if (row.lost) item(X + '斷線了', row.me ? '伺服器 10 秒沒收到你的封包' : '轉發伺服器 10 秒沒收到他的封包');
  else {
    const air = row.me && row.airdrop;
    const adv = (text) => (air ? '可能是 AirDrop 在借用 Wi-Fi:到系統設定 → 一般 → AirDrop 與接續互通，設成「均不允許」' : text);
    if (row.roomUnstable && (isBad(link.up) || isBad(link.down))) item('伺服器可能不穩，不是' + X + '的網路', '大家的連線都不穩，先等一下看看');
    else if (isBad(link.up) && isBad(link.down)) item(X + '的上傳、下載都不穩：大家聽' + X + '、' + X + '聽大家都會斷斷續續', adv('可能是 Wi-Fi 或手機網路,接網路線會比較好'));
    else if (isBad(link.up)) item(X + '的上傳不穩：大家聽' + X + '都會斷斷續續', adv('可能是手機網路或 Wi-Fi,接網路線會比較好'));
    else if (isBad(link.down)) item(X + '的下載不穩：' + X + '聽大家會斷斷續續', adv('可能是 Wi-Fi,靠近基地台或接網路線'));
    const labels = link.labels || [];
    const D = msText(link.ms);
    if (row.me && labels.includes('你這邊延遲比較高')) item('你這邊延遲比較高', '網路是穩的，是距離或路徑比較遠；用 VPN 也會繞遠路');
    else if (!row.me && labels.includes('延遲太高，會拖拍')) item('你們之間延遲約 ' + D + ',合奏會明顯拖拍', '網路是穩的，是距離太遠；用 VPN 也會繞遠路');
    else if (!row.me && labels.includes('有點延遲')) item('你們之間延遲約 ' + D + ',快歌會有點跟不上', '網路是穩的，是距離或路徑比較遠');
    else if (isBad(link.latency) && row.me) item('你聽自己的延遲約 ' + D, '可能是你這邊延遲比較高，或錄音介面的緩衝設太大');
    else if (isBad(link.latency)) item('你們之間延遲約 ' + D, finite(row.myRtt) && finite(row.rtt) && row.myRtt > row.rtt ? '是你這邊延遲比較高，不是他的網路' : '你們到伺服器差不多遠，網路是穩的');
    if (!lines.length) {
      if (link.latency == null && link.up == null && link.down == null) item(X + '的連線還沒有資料');
      else if (row.me) item('你的網路正常', '網路正常，如果還是覺得卡，可能是錄音介面的緩衝或 DAW 設定');
      else item('他的網路正常');
    }
    if (row.me && link.downDeducted > 0 && row.loser) item('你收到的掉包是 ' + row.loser + ' 那邊沒送到，不是你的網路');
  }
  lines.push('');
  const place = placeLine(row.net, row.geo);
  if (place) lines.push(place);
  lines.push((row.me ? '聽自己的延遲:' : '互聽延遲:') + msText(link.ms));
  lines.push('你到伺服器:' + msText(row.myRtt));
  if (!row.me) lines.push('他到伺服器:' + msText(row.rtt));
  const stream = (name, rec, deducted) => {
    if (!rec) return name + ':還沒有資料';
    const extra = deducted > 0 ? '(扣掉別人上傳掉的,算 ' + pct(link.downLost) + ')' : '';
    const jitter = finite(rec.jitter_ms) ? '±' + rec.jitter_ms.toFixed(1) + ' ms' : '—';
    return name + ':掉包 ' + pct(rec.lost_pct || 0) + extra + ',晚到 ' + pct(rec.late_pct || 0) + ',浮動 ' + jitter;
  };
  lines.push(stream('上傳', row.up, 0));
  lines.push(stream('下載', row.down, link.downDeducted || 0));
  if (row.me && row.jam) lines.push(row.jam);
  return lines.join('\n');
}

/** Adds the grades, figures and tooltip to the sidebar's member rows: {rows, room, changesIn} (as gradeRoom's). */
export function decorateMemberRows(rows, ctx) {
  const { snapshot, now, blocked = () => false, gradeState, airdrop = () => false, jam = () => null } = ctx;
  const rs = snapshot && snapshot.room_state;
  if (!rs) return { rows, room: null, changesIn: Infinity };
  if (gradeState.room !== snapshot.room_id) Object.assign(gradeState, { room: snapshot.room_id, set: {} });
  const graded = gradeRoom({
    members: (rs.members || []).filter((m) => !blocked(m)), you: rs.you, report: snapshot.report, quality: snapshot.quality,
    thresholds: thresholdLoad.thresholds, now, prev: gradeState.set,
  });
  gradeState.set = graded.state;
  const byId = new Map(graded.rows.map((r) => [r.id, r]));
  let loser = null;
  let worst = -1;
  for (const r of rows) {
    if (r.me || r.lost || !r.up || !finite(r.up.lost_pct)) continue;
    if (r.up.lost_pct > worst) { worst = r.up.lost_pct; loser = r.name; }
  }
  const out = rows.map((r) => {
    const g = byId.get(r.me ? rs.you : r.id);
    if (!g) return r;
    const ext = {
      ...r, link: g, myRtt: snapshot.report ? snapshot.report.rtt_ms : null, rtt: r.me ? snapshot.report && snapshot.report.rtt_ms : r.rtt_ms,
      loser, roomUnstable: !!graded.room, airdrop: r.me ? airdrop(r.net) : false, jam: r.me ? jam() : null,
    };
    ext.tip = memberLinkTip(ext);
    return ext;
  });
  return { rows: out, room: graded.room, changesIn: graded.changesIn };
}
