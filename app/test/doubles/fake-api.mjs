// A loopback stand-in of the service's REST API for the paths the page calls, started
// by the tests. The fake engine forwards "api.call" to it; the real engine can be pointed
// at it too (it ignores the engine's headers).
//
//   const api = await startFakeApi();   // api.url, api.store, api.requests
//   api.script('POST', '/v1/rooms/', { status: 500, body: { code: 'failed', message: '…' } });
//   const gate = api.hold('GET', '/v1/me');  ... gate.release();
//   await api.close();
import http from 'node:http';

export function defaultStore() {
  return {
    me: {
      account_id: '0f3c2a1e-5b7d-4c9a-8e21-6a4b3c2d1e0f', display_name: '測試鼓手', gm: false,
      flags: [], badge: null,
    },
    jamSeconds: 0,
    items: [],
    badges: {},          // account id -> badge record
    rooms: {},           // room id -> room record
    kicks: [],
    skins: [],
    released: null,      // GET /v1/skins items; null: every built-in skin and pack
    blocks: [],          // GET /v1/me/blocks accounts [{account_id, display_name}]
    space: { theme_id: null, effect_id: null, layouts: {} },
    meta: { signal: { latency_ms: { yellow: 25, red: 50 }, loss_pct: { yellow: 0.5, red: 2 }, late_pct: { yellow: 3, red: 8 }, on_s: 10, off_s: 15 } },
    live: [],            // [room id, true (opened) | false (stopped)]
    foh: [],             // [room id, account id | null]
    inbox: { seen: 0, claims: [], deleted: [] },  // what the inbox calls did
    announcements: [],   // the GM's announcements in display order
    campaigns: [],       // the GM's gift campaigns
    people: [],          // GET /v1/accounts?q= finds these by name [{account_id, display_name}]
    nextId: 100,
    invites: [],         // room ids of invitations the player holds; DELETE .../invites/me answers for them
    charts: [],          // the public chart library
    myCharts: [],        // the player's own copies
    roomCharts: {},      // room id -> the chart shared into it
    follows: [],         // GET /v1/me/follows users (account records); PUT/DELETE follows change it
    followers: [],       // GET /v1/me/followers users
    followCalls: [],     // [method, account id] of every follow change
    sentInvites: [],     // POST /v1/rooms/{id}/invites as {room, account_id}
    followersSeen: 0,    // PUT /v1/me/followers/seen calls
    jamTimes: {},        // account id -> total jam seconds of GET /v1/accounts/{id}/jam-time
    youtubeSongs: [],    // the player's recent YouTube songs [{video_id, title}], newest first
  };
}

const json = (status, body) => ({ status, body });

// The routes: [method, pattern, handler(store, match, body, query)].
const routes = [
  ['GET', /^\/v1\/me$/, (s) => json(200, s.me)],
  ['GET', /^\/v1\/me\/jam-time$/, (s) => json(200, { jam_seconds: s.jamSeconds })],
  ['GET', /^\/v1\/me\/items$/, (s) => json(200, { items: s.items })],
  ['PATCH', /^\/v1\/me\/skins$/, (s, m, body) => {
    s.skins.push(body);
    for (const item of (body && body.items) || []) {
      if (item.slot === 'badge') s.me.badge = { ...(s.me.badge || { number: 1 }), item: item.id, lit: true };
    }
    return json(200, {});
  }],
  ['GET', /^\/v1\/skins$/, (s) => json(200, { items: s.released || [] })],
  ['GET', /^\/v1\/me\/blocks$/, (s) => json(200, { accounts: s.blocks })],
  ['GET', /^\/v1\/accounts$/, (s, m, body, query) => {
    if (query.has('q')) return json(200, { users: s.people.filter((p) => p.display_name.includes(query.get('q'))) });
    const ids = String(query.get('ids') || '').split(',').filter(Boolean);
    return json(200, { users: ids.filter((id) => s.badges[id] !== undefined).map((id) => ({ account_id: id, badge: s.badges[id] })) });
  }],
  // The look-up by invite code answers the rooms whose code matches (a private room's code is not shown).
  ['GET', /^\/v1\/rooms$/, (s, m, body, query) => {
    const code = String(query.get('code') || '');
    return json(200, { rooms: Object.values(s.rooms).filter((r) => r.code === code || r.secret_code === code).map(({ secret_code: _, ...r }) => r) });
  }],
  ['DELETE', /^\/v1\/rooms\/([^/]+)$/, (s, m) => {
    if (!s.rooms[m[1]]) return json(404, { code: 'no_room', message: '找不到這間練團室' });
    delete s.rooms[m[1]];
    return json(200, {});
  }],
  ['GET', /^\/v1\/rooms\/([^/]+)$/, (s, m) => (s.rooms[m[1]] ? json(200, s.rooms[m[1]]) : json(404, { code: 'no_room', message: '找不到這間練團室' }))],
  ['GET', /^\/v1\/meta$/, (s) => json(200, s.meta)],
  ['PUT', /^\/v1\/rooms\/([^/]+)\/live$/, (s, m) => { s.live.push([m[1], true]); return json(200, {}); }],
  ['DELETE', /^\/v1\/rooms\/([^/]+)\/live$/, (s, m) => { s.live.push([m[1], false]); return json(200, {}); }],
  ['PUT', /^\/v1\/rooms\/([^/]+)\/foh$/, (s, m, body) => { s.foh.push([m[1], body && body.account_id]); return json(200, {}); }],
  ['DELETE', /^\/v1\/rooms\/([^/]+)\/foh$/, (s, m) => { s.foh.push([m[1], null]); return json(200, {}); }],
  ['POST', /^\/v1\/rooms\/([^/]+)\/extensions$/, (s, m) => {
    const room = s.rooms[m[1]];
    if (!room) return json(404, { code: 'no_room', message: '找不到這間練團室' });
    if ((room.minutes || 0) + 60 > 360) return json(409, { code: 'too_long', message: '已經開到最長了。' });
    room.minutes = (room.minutes || 0) + 60;
    return json(200, { minutes: room.minutes });
  }],
  ['DELETE', /^\/v1\/gm\/rooms\/([^/]+)$/, (s, m) => {
    if (!s.rooms[m[1]]) return json(404, { code: 'no_room', message: '找不到這間練團室' });
    delete s.rooms[m[1]];
    return json(200, {});
  }],
  ['POST', /^\/v1\/rooms\/([^/]+)\/kicks$/, (s, m, body) => {
    s.kicks.push({ room: m[1], ...body });
    return json(200, {});
  }],
  ['DELETE', /^\/v1\/rooms\/([^/]+)\/invites\/me$/, (s, m) => {
    if (!s.invites.includes(m[1])) return json(404, { code: 'no_invite', message: '邀請不見了' });
    s.invites = s.invites.filter((id) => id !== m[1]);
    return json(200, {});
  }],
  ['GET', /^\/v1\/me\/youtube-songs$/, (s) => json(200, { songs: s.youtubeSongs })],
  ['POST', /^\/v1\/me\/youtube-songs$/, (s, m, body) => {
    if (!body || typeof body.video_id !== 'string' || typeof body.title !== 'string') return json(400, { code: 'bad_request', message: '要有 video_id 和 title' });
    s.youtubeSongs = [{ video_id: body.video_id, title: body.title }, ...s.youtubeSongs.filter((x) => x.video_id !== body.video_id)].slice(0, 10);
    return json(200, {});
  }],
  ['DELETE', /^\/v1\/me\/youtube-songs\/([^/]+)$/, (s, m) => {
    const id = decodeURIComponent(m[1]);
    s.youtubeSongs = s.youtubeSongs.filter((x) => x.video_id !== id);
    return json(200, {});
  }],
  ['GET', /^\/v1\/me\/follows$/, (s) => json(200, { users: s.follows })],
  ['GET', /^\/v1\/me\/followers$/, (s) => json(200, { users: s.followers })],
  ['PUT', /^\/v1\/me\/follows\/([^/]+)$/, (s, m) => {
    const id = decodeURIComponent(m[1]);
    s.followCalls.push(['PUT', id]);
    const known = [...s.people, ...s.followers].find((p) => p.account_id === id) || { account_id: id, display_name: id };
    if (!s.follows.some((p) => p.account_id === id)) s.follows.push({ ...known, following: true });
    return json(200, {});
  }],
  ['DELETE', /^\/v1\/me\/follows\/([^/]+)$/, (s, m) => {
    const id = decodeURIComponent(m[1]);
    s.followCalls.push(['DELETE', id]);
    s.follows = s.follows.filter((p) => p.account_id !== id);
    return json(200, {});
  }],
  ['PUT', /^\/v1\/me\/followers\/seen$/, (s) => { s.followersSeen += 1; return json(200, {}); }],
  ['GET', /^\/v1\/accounts\/([^/]+)\/jam-time$/, (s, m) => json(200, { total_jam_seconds: s.jamTimes[decodeURIComponent(m[1])] ?? 0 })],
  ['POST', /^\/v1\/rooms\/([^/]+)\/invites$/, (s, m, body) => {
    s.sentInvites.push({ room: decodeURIComponent(m[1]), ...body });
    return json(200, {});
  }],
  ['GET', /^\/v1\/gm\/inbox\/campaigns$/, (s) => json(200, { campaigns: s.campaigns })],
  ['POST', /^\/v1\/gm\/inbox\/campaigns$/, (s, m, body) => {
    const c = { id: s.nextId++, ...body, recipients: (body.recipients || []).map((id) => ({ account_id: id, display_name: (s.people.find((p) => p.account_id === id) || {}).display_name || id, received: false })), sent: 0, claimed: 0 };
    s.campaigns.push(c);
    return json(200, c);
  }],
  ['PUT', /^\/v1\/gm\/inbox\/campaigns\/(\d+)$/, (s, m, body) => {
    const c = s.campaigns.find((x) => String(x.id) === m[1]);
    if (!c) return json(404, { code: 'no_campaign', message: 'gone' });
    c.last = body;
    Object.assign(c, { ...body, recipients: c.recipients });
    return json(200, c);
  }],
  ['DELETE', /^\/v1\/gm\/inbox\/campaigns\/(\d+)$/, (s, m) => {
    const c = s.campaigns.find((x) => String(x.id) === m[1]);
    if (c && c.sent > 0) return json(409, { code: 'campaign_sent', message: 'sent' });
    s.campaigns = s.campaigns.filter((x) => String(x.id) !== m[1]);
    return json(200, {});
  }],
  ['GET', /^\/v1\/gm\/announcements$/, (s) => json(200, { announcements: s.announcements })],
  ['POST', /^\/v1\/gm\/announcements$/, (s, m, body) => {
    if (s.announcements.length >= 10) return json(409, { code: 'too_many_announcements', message: 'too many' });
    const a = { id: s.nextId++, ...body };
    s.announcements.push(a);
    return json(200, a);
  }],
  ['PUT', /^\/v1\/gm\/announcements\/(\d+)$/, (s, m, body) => {
    const a = s.announcements.find((x) => String(x.id) === m[1]);
    if (!a) return json(404, { code: 'no_announcement', message: 'gone' });
    Object.assign(a, body);
    return json(200, a);
  }],
  ['POST', /^\/v1\/gm\/announcements\/(\d+)\/move$/, (s, m, body) => {
    const i = s.announcements.findIndex((x) => String(x.id) === m[1]);
    const j = i + (body && body.direction === 'up' ? -1 : 1);
    if (i < 0 || j < 0 || j >= s.announcements.length) return json(409, { code: 'cannot_move', message: '移不動' });
    [s.announcements[i], s.announcements[j]] = [s.announcements[j], s.announcements[i]];
    return json(200, {});
  }],
  ['DELETE', /^\/v1\/gm\/announcements\/(\d+)$/, (s, m) => {
    s.announcements = s.announcements.filter((x) => String(x.id) !== m[1]);
    return json(200, {});
  }],
  ['PUT', /^\/v1\/me\/inbox\/seen$/, (s) => { s.inbox.seen += 1; return json(200, {}); }],
  ['POST', /^\/v1\/me\/inbox\/([^/]+)\/claim$/, (s, m) => { s.inbox.claims.push(decodeURIComponent(m[1])); return json(200, {}); }],
  ['DELETE', /^\/v1\/me\/inbox\/([^/]+)$/, (s, m) => { s.inbox.deleted.push(decodeURIComponent(m[1])); return json(200, {}); }],
  ['GET', /^\/v1\/me\/space$/, (s) => json(200, s.space)],
  ['PUT', /^\/v1\/me\/space$/, (s, m, body) => { s.space.theme_id = body && body.theme_id; return json(200, {}); }],
  ['PUT', /^\/v1\/me\/space\/effect$/, (s, m, body) => { s.space.effect_id = body && body.effect_id; return json(200, {}); }],
  ['PUT', /^\/v1\/me\/space\/layouts\/([^/]+)$/, (s, m, body) => { s.space.layouts[decodeURIComponent(m[1])] = body && body.items; return json(200, {}); }],
  ['DELETE', /^\/v1\/me\/space\/layouts\/([^/]+)$/, (s, m) => { delete s.space.layouts[decodeURIComponent(m[1])]; return json(200, {}); }],
  // The chart library: public charts by favourites, the player's copies, a room's shared chart.
  ['GET', /^\/v1\/me\/charts$/, (s) => json(200, { charts: s.myCharts })],
  ['GET', /^\/v1\/charts$/, (s, m, body, query) => {
    const q = String(query.get('q') || '').trim().toLowerCase();
    return json(200, { charts: s.charts.filter((c) => !c.unlisted && c.title.toLowerCase().includes(q)).sort((a, b) => b.favs - a.favs) });
  }],
  ['GET', /^\/v1\/charts\/([^/]+)$/, (s, m) => {
    const c = s.charts.find((x) => String(x.id) === decodeURIComponent(m[1]));
    return c ? json(200, c) : json(404, { code: 'no_chart', message: '沒有這份譜' });
  }],
  ['POST', /^\/v1\/charts$/, (s, m, body) => {
    const at = new Date().toISOString();
    const c = { id: 'c' + s.nextId++, title: body.title, key: body.key, body: body.body, uploader_id: s.me.account_id, uploader_name: s.me.display_name, favs: 0, created_at: at, updated_at: at };
    s.charts.push(c);
    s.myCharts.unshift({ id: 'm' + s.nextId++, chart_id: c.id, title: c.title, key: c.key, my_key: null, body: c.body, created_at: at, updated_at: at });
    return json(200, c);
  }],
  ['PUT', /^\/v1\/charts\/([^/]+)$/, (s, m, body) => {
    const c = s.charts.find((x) => String(x.id) === decodeURIComponent(m[1]));
    if (!c) return json(404, { code: 'no_chart', message: '沒有這份譜' });
    Object.assign(c, { title: body.title, key: body.key, body: body.body, updated_at: new Date().toISOString() });
    return json(200, c);
  }],
  ['DELETE', /^\/v1\/charts\/([^/]+)$/, (s, m) => {
    s.charts = s.charts.filter((x) => String(x.id) !== decodeURIComponent(m[1]));
    return json(200, {});
  }],
  ['POST', /^\/v1\/me\/charts$/, (s, m, body) => {
    const c = s.charts.find((x) => String(x.id) === String(body && body.chart_id));
    if (!c) return json(404, { code: 'no_chart', message: '沒有這份譜' });
    if (s.myCharts.some((x) => x.chart_id === c.id)) return json(409, { code: 'collected', message: '已經收藏了' });
    const at = new Date().toISOString();
    const mine = { id: 'm' + s.nextId++, chart_id: c.id, title: c.title, key: c.key, my_key: null, body: c.body, created_at: at, updated_at: at };
    c.favs += 1;
    s.myCharts.unshift(mine);
    return json(200, mine);
  }],
  ['PUT', /^\/v1\/me\/charts\/([^/]+)$/, (s, m, body) => {
    const c = s.myCharts.find((x) => String(x.id) === decodeURIComponent(m[1]));
    if (!c) return json(404, { code: 'no_chart', message: '沒有這份譜' });
    for (const k of ['title', 'key', 'body', 'my_key']) if (body && body[k] !== undefined) c[k] = body[k];
    c.updated_at = new Date().toISOString();
    return json(200, c);
  }],
  ['DELETE', /^\/v1\/me\/charts\/([^/]+)$/, (s, m) => {
    s.myCharts = s.myCharts.filter((x) => String(x.id) !== decodeURIComponent(m[1]));
    return json(200, {});
  }],
  ['PUT', /^\/v1\/rooms\/([^/]+)\/chart$/, (s, m, body) => {
    const old = s.roomCharts[m[1]];
    const chart = { sharer_id: s.me.account_id, sharer_name: s.me.display_name, title: body.title, key: body.key, body: body.body,
      from: body.from || null, version: old ? old.version + 1 : 1, shared_at: new Date().toISOString() };
    s.roomCharts[m[1]] = chart;
    return json(200, chart);
  }],
  ['DELETE', /^\/v1\/rooms\/([^/]+)\/chart$/, (s, m) => {
    delete s.roomCharts[m[1]];
    return json(200, {});
  }],
];

const CORS = {
  'access-control-allow-origin': '*',
  'access-control-allow-methods': 'GET, POST, PUT, PATCH, DELETE, OPTIONS',
  'access-control-allow-headers': 'content-type, authorization, x-vantrelo-version',
  'access-control-expose-headers': 'retry-after',
};

/** Answers one request from the store and the scripted replies (also used without HTTP). */
export function answer(api, method, url, body) {
  const u = new URL(url, 'http://fake');
  const entry = { method, path: u.pathname + u.search, body };
  api.requests.push(entry);
  const scripted = api.scripted.find((s) => s.method === method && entry.path.startsWith(s.prefix) && s.times !== 0);
  if (scripted) {
    if (scripted.times > 0) scripted.times -= 1;
    return { ...scripted.reply };
  }
  for (const [m, pattern, handler] of routes) {
    const match = m === method && u.pathname.match(pattern);
    if (match) return handler(api.store, match, body, u.searchParams);
  }
  return json(404, { code: 'not_found', message: '沒有這個路徑' });
}

export function startFakeApi() {
  const api = {
    store: defaultStore(),
    requests: [],
    scripted: [],   // {method, prefix, reply, times}
    holds: [],
    /** Answers the next `times` requests (−1: all) whose path starts with prefix with `reply`. */
    script(method, prefix, reply, times = -1) { api.scripted.unshift({ method, prefix, reply, times }); },
    /** Holds requests whose path starts with prefix until release(). */
    hold(method, prefix) {
      const gate = { method, prefix, waiting: [], held: true };
      gate.release = () => { gate.held = false; for (const go of gate.waiting.splice(0)) go(); api.holds = api.holds.filter((g) => g !== gate); };
      api.holds.push(gate);
      return gate;
    },
    reset() { api.store = defaultStore(); api.requests.length = 0; api.scripted.length = 0; for (const g of api.holds.slice()) g.release(); },
    count(method, prefix) { return api.requests.filter((r) => r.method === method && r.path.startsWith(prefix)).length; },
  };
  const server = http.createServer((req, res) => {
    if (req.method === 'OPTIONS') {
      res.writeHead(204, CORS).end();
      return;
    }
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', async () => {
      let body;
      const text = Buffer.concat(chunks).toString('utf8');
      try { body = text ? JSON.parse(text) : undefined; } catch { body = text; }
      const path = req.url;
      const gate = api.holds.find((g) => g.held && g.method === req.method && path.startsWith(g.prefix));
      if (gate) await new Promise((go) => gate.waiting.push(go));
      const reply = answer(api, req.method, path, body);
      const headers = { ...CORS, 'content-type': 'application/json' };
      if (reply.retry_after) headers['retry-after'] = String(reply.retry_after);
      res.writeHead(reply.status, headers).end(reply.text !== undefined ? reply.text : JSON.stringify(reply.body ?? {}));
    });
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      api.url = 'http://127.0.0.1:' + server.address().port;
      api.close = () => new Promise((r) => {
        for (const g of api.holds.slice()) g.release();
        server.close(r);
        server.closeAllConnections();
      });
      resolve(api);
    });
  });
}

// Run by hand (`node test/doubles/fake-api.mjs`) it prints its address, for pointing the
// real engine at it (VANTRELO_API_URL) or a page over the fake shell.
if (process.argv[1] && import.meta.url === new URL('file://' + process.argv[1]).href) {
  startFakeApi().then((api) => console.log('fake REST API: ' + api.url));
}
