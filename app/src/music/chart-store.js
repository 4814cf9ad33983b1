// The music stand's calls answered in memory when there is no engine: a few sample public
// charts and the player's copies, shaped like the service's replies.
const ME = 'proto-me';
export const PROTO_ROOM = '1';

const T0 = '2026-10-02T12:00:00.000Z';
const samples = () => [
  { id: 'p1', title: '夜來香', artist: '黎錦光', key: 'F', bpm: 96, time_signature: '4/4', favs: 42, uploader_id: 'u-lan', uploader_name: '阿蘭',
    body: '[前奏]\n| F | Dm | Gm7 | C7 |\n\n[主歌]\n| F | F | Bb | F |\n| Gm7 | C7 | F | % |' },
  { id: 'p2', title: 'Blue Bossa', artist: 'Kenny Dorham', key: 'Cm', bpm: 140, time_signature: '4/4', favs: 31, uploader_id: 'u-jazz', uploader_name: '小號阿哲',
    body: '[A]\n| Cm7 | % | Fm7 | % |\n| Dm7b5 | G7 | Cm7 | % |\n\n[B]\n| Ebm7 | Ab7 | Dbmaj7 | % |\n| Dm7b5 | G7 | Cm7 | Dm7b5 G7 |' },
  { id: 'p3', title: '小幸運', artist: '', key: 'E', bpm: 72, time_signature: '4/4', favs: 57, uploader_id: 'u-mei', uploader_name: 'Mei',
    body: '[主歌]\n| E | B/D# | C#m7 | A |\n| E | B | A | B |\n\n[副歌]\n| A | B | G#m | C#m |\n| F#m7 | B | E | % |' },
  { id: 'p4', title: 'Autumn Leaves', artist: '', key: 'Gm', bpm: 120, time_signature: '4/4', favs: 18, uploader_id: 'u-jazz', uploader_name: '小號阿哲',
    body: '[A]\n| Cm7 | F7 | Bbmaj7 | Ebmaj7 |\n| Am7b5 | D7 | Gm | % |' },
  { id: 'p5', title: '十二小節藍調', artist: '', key: 'A', bpm: 100, time_signature: '4/4', favs: 9, uploader_id: ME, uploader_name: '我',
    body: '| A7 | D7 | A7 | % |\n| D7 | % | A7 | % |\n| E7 | D7 | A7 | E7 |' },
].map((c) => ({ ...c, unlisted: false, created_at: T0, updated_at: T0 }));

const copies = (pub) => [
  { id: 'm1', chart_id: 'p1', title: pub[0].title, key: pub[0].key, my_key: 'G', body: pub[0].body, created_at: T0, updated_at: T0 },
  { id: 'm2', chart_id: null, title: '自己寫的練習曲', key: 'D', my_key: null, body: '[A]\n| D | A/C# | Bm | G |\n| Em7 | A7 | D | % |', created_at: T0, updated_at: T0 },
];

const fail = (message, status) => Object.assign(new Error(message), { status });

/** A store answering (method, path, body) like the REST API; its room is room 1. */
export function createChartStore(now = () => new Date().toISOString()) {
  const pub = samples();
  const mine = copies(pub);
  const rooms = new Map();
  let next = 1;
  const clone = (v) => JSON.parse(JSON.stringify(v));
  const byFavs = (list) => list.slice().sort((a, b) => b.favs - a.favs);
  const findPub = (id) => {
    const c = pub.find((x) => x.id === id);
    if (!c) throw fail('沒有這份譜', 404);
    return c;
  };
  const findMine = (id) => {
    const c = mine.find((x) => x.id === id);
    if (!c) throw fail('沒有這份譜', 404);
    return c;
  };
  const handlers = [
    ['GET', /^\/v1\/me\/charts$/, () => ({ charts: mine })],
    ['GET', /^\/v1\/charts$/, (m, body, q) => {
      const text = (q.get('q') || '').trim().toLowerCase();
      return { charts: byFavs(pub.filter((c) => !c.unlisted && c.title.toLowerCase().includes(text))) };
    }],
    ['GET', /^\/v1\/charts\/([^/]+)$/, (m) => findPub(m[1])],
    ['POST', /^\/v1\/charts$/, (m, body) => {
      const t = now();
      const c = { id: 'p-new' + next++, ...pickChart(body), uploader_id: ME, uploader_name: '我', favs: 0, artist: '', bpm: null, time_signature: '4/4', unlisted: false, created_at: t, updated_at: t };
      pub.push(c);
      mine.unshift({ id: 'm-new' + next++, chart_id: c.id, title: c.title, key: c.key, my_key: null, body: c.body, created_at: t, updated_at: t });
      return c;
    }],
    ['PUT', /^\/v1\/charts\/([^/]+)$/, (m, body) => Object.assign(findPub(m[1]), pickChart(body), { updated_at: now() })],
    ['DELETE', /^\/v1\/charts\/([^/]+)$/, (m) => {
      pub.splice(pub.indexOf(findPub(m[1])), 1);
      return {};
    }],
    ['POST', /^\/v1\/me\/charts$/, (m, body) => {
      const p = findPub(body && body.chart_id);
      const t = now();
      const c = { id: 'm-new' + next++, chart_id: p.id, title: p.title, key: p.key, my_key: null, body: p.body, created_at: t, updated_at: t };
      p.favs += 1;
      mine.unshift(c);
      return c;
    }],
    ['PUT', /^\/v1\/me\/charts\/([^/]+)$/, (m, body) => {
      const c = findMine(m[1]);
      if (body && body.title !== undefined) Object.assign(c, pickChart(body));
      if (body && body.my_key !== undefined) c.my_key = body.my_key;
      c.updated_at = now();
      return c;
    }],
    ['DELETE', /^\/v1\/me\/charts\/([^/]+)$/, (m) => {
      mine.splice(mine.indexOf(findMine(m[1])), 1);
      return {};
    }],
    ['PUT', /^\/v1\/rooms\/([^/]+)\/chart$/, (m, body) => {
      if (m[1] !== PROTO_ROOM) throw fail('找不到這間練團室', 404);
      const old = rooms.get(m[1]);
      const chart = { sharer_id: ME, sharer_name: '我', ...pickChart(body), from: (body && body.from) || null, version: old ? old.version + 1 : 1, shared_at: now() };
      rooms.set(m[1], chart);
      return chart;
    }],
    ['DELETE', /^\/v1\/rooms\/([^/]+)\/chart$/, (m) => {
      rooms.delete(m[1]);
      return {};
    }],
  ];
  return {
    async call(method, path, { body } = {}) {
      const u = new URL(path, 'http://proto');
      for (const [verb, pattern, handle] of handlers) {
        const m = verb === method && decodeURIComponent(u.pathname).match(pattern);
        if (m) return clone(handle(m, body, u.searchParams));
      }
      throw fail('原型模式沒有這個 API');
    },
  };
}

function pickChart(body) {
  const b = body || {};
  return { title: String(b.title ?? ''), key: String(b.key ?? 'C'), body: String(b.body ?? '') };
}
