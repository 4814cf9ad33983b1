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
    lobby: [],           // the lobby chat's messages, oldest first, seq from 1 (lobbyMessage adds one)
    lobbyRate: null,     // {limit, windowS}: a post beyond `limit` within `windowS` seconds is refused with 429
    lobbyPosts: [],      // when the player's lobby posts were taken (ms)
    conversations: [],   // the player's conversations {id, kind, peer, seq, unread, hidden_seq, read_seq, messages}
    dmRate: null,        // as lobbyRate, for direct messages
    dmPosts: [],
    accounts: [],        // more accounts POST /v1/me/dms/{id} knows [{account_id, display_name, skin}]
  };
}

/* ---------- the lobby chat and the conversations ---------- */

const codePoints = (text) => Array.from(String(text)).length;
const knownAccount = (s, id) => [...s.accounts, ...s.people, ...s.follows, ...s.followers].find((p) => p && p.account_id === id) || null;

/** Adds a lobby message by any account and answers it. */
export function lobbyMessage(s, { account_id, name, text, reply_to, mentions, said_at }) {
  const seq = s.lobby.length ? s.lobby[s.lobby.length - 1].seq + 1 : 1;
  const m = { seq, account_id, name, text, nonce: seq, said_at: said_at || new Date().toISOString() };
  if (reply_to) m.reply_to = reply_to;
  if (mentions && mentions.length) m.mentions = mentions;
  s.lobby.push(m);
  return m;
}

/** `n` lobby messages by a few authors ("m<seq>"). */
export function seedLobby(s, n, authors = [['acc-ann', 'Ann'], ['acc-bob', 'Bob']]) {
  for (let i = 0; i < n; i++) {
    const [account_id, name] = authors[i % authors.length];
    lobbyMessage(s, { account_id, name, text: 'm' + (s.lobby.length + 1) });
  }
}

/** The snapshot's lobby segment: the newest `n` messages. */
export const lobbySegment = (s, n = 50) => JSON.parse(JSON.stringify(s.lobby.slice(-n)));

/** The snapshot's conversation list: the conversations without their messages. */
export const conversationList = (s) => s.conversations.map(({ messages: _m, read_seq: _r, ...c }) => JSON.parse(JSON.stringify(c)));

/** A conversation with `peer` (an account record); answers it. */
export function addConversation(s, peer) {
  const c = { id: s.nextId++, kind: 'dm', peer: { skin: [], ...peer }, seq: 0, unread: 0, hidden_seq: 0, read_seq: 0, messages: [] };
  s.conversations.push(c);
  return c;
}

/** The peer writes into conversation `id`: the list's seq and unread grow. */
export function peerMessage(s, id, text) {
  const c = s.conversations.find((x) => x.id === id);
  const m = { seq: c.seq + 1, account_id: c.peer.account_id, text, said_at: new Date().toISOString() };
  c.messages.push(m);
  c.seq = m.seq;
  c.unread = c.messages.filter((x) => x.account_id !== s.me.account_id && x.seq > c.read_seq).length;
  return m;
}

// The refusal of a post beyond the rate: 429 with the seconds until the oldest post leaves the window.
function overRate(rate, posts, now = Date.now()) {
  if (!rate) return null;
  const inside = posts.filter((t) => now - t < rate.windowS * 1000);
  posts.splice(0, posts.length, ...inside);
  if (inside.length < rate.limit) return null;
  const wait = inside.length ? Math.max(1, Math.ceil((rate.windowS * 1000 - (now - inside[0])) / 1000)) : rate.windowS;
  return { status: 429, body: { code: 'rate_limited', message: '說太快了,' + wait + ' 秒後再試' }, retry_after: wait };
}

const badRequest = (message) => ({ status: 400, body: { code: 'bad_request', message } });
const isUint32 = (v) => Number.isInteger(v) && v >= 0 && v < 2 ** 32;
const noConversation = { status: 404, body: { code: 'no_conversation', message: '找不到這個對話' } };
const conversationOf = (s, m) => s.conversations.find((c) => String(c.id) === decodeURIComponent(m[1])) || null;

// A page of at most 50 messages, oldest first: after a seq, before a seq, or the newest.
function messagePage(list, query) {
  if (query.has('after')) {
    const after = Number(query.get('after'));
    if (!Number.isInteger(after) || after < 0) return null;
    return list.filter((x) => x.seq > after).slice(0, 50);
  }
  if (query.has('before')) {
    const before = Number(query.get('before'));
    if (!Number.isInteger(before) || before < 1) return null;
    return list.filter((x) => x.seq < before).slice(-50);
  }
  return list.slice(-50);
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
  // The lobby chat: older pages and posts (a repeated nonce answers the message it stored).
  ['GET', /^\/v1\/lobby\/messages$/, (s, m, body, query) => {
    const page = messagePage(s.lobby, query);
    return page ? json(200, { messages: page }) : badRequest('before 要是正整數');
  }],
  ['POST', /^\/v1\/lobby\/messages$/, (s, m, body) => {
    const b = body && typeof body === 'object' ? body : {};
    const text = typeof b.text === 'string' ? b.text.trim() : '';
    if (!text || codePoints(text) > 120) return badRequest('訊息要 1–120 個字');
    if (!isUint32(b.nonce)) return badRequest('nonce 不對');
    const again = s.lobby.find((x) => x.account_id === s.me.account_id && x.nonce === b.nonce);
    if (again) return json(200, again);
    if (b.mentions !== undefined && !(Array.isArray(b.mentions) && b.mentions.length <= 5 && b.mentions.every((id) => typeof id === 'string'))) return badRequest('mentions 不對');
    let reply;
    if (b.reply_to !== undefined) {
      const q = s.lobby.find((x) => x.seq === b.reply_to);
      if (!q) return json(404, { code: 'no_message', message: '找不到要回覆的那則訊息' });
      reply = { seq: q.seq, account_id: q.account_id, name: q.name, text: Array.from(q.text).slice(0, 30).join('') };
    }
    const limited = overRate(s.lobbyRate, s.lobbyPosts);
    if (limited) return limited;
    s.lobbyPosts.push(Date.now());
    const mentions = (b.mentions || []).map((id) => knownAccount(s, id)).filter(Boolean).map((a) => ({ account_id: a.account_id, name: a.display_name }));
    const stored = lobbyMessage(s, { account_id: s.me.account_id, name: s.me.display_name, text, reply_to: reply, mentions });
    stored.nonce = b.nonce;
    return json(200, stored);
  }],
  // The player's conversations: the list, a page of messages, a post, the read mark, the hide point.
  ['GET', /^\/v1\/me\/conversations$/, (s) => json(200, { conversations: conversationList(s) })],
  ['GET', /^\/v1\/me\/conversations\/([^/]+)\/messages$/, (s, m, body, query) => {
    const c = conversationOf(s, m);
    if (!c) return noConversation;
    const page = messagePage(c.messages, query);
    return page ? json(200, { messages: page }) : badRequest('after / before 要是整數');
  }],
  ['POST', /^\/v1\/me\/conversations\/([^/]+)\/messages$/, (s, m, body) => {
    const c = conversationOf(s, m);
    if (!c) return noConversation;
    const b = body && typeof body === 'object' ? body : {};
    const text = typeof b.text === 'string' ? b.text.trim() : '';
    if (!text || codePoints(text) > 300) return badRequest('訊息要 1–300 個字');
    if (!isUint32(b.nonce)) return badRequest('nonce 不對');
    const again = c.messages.find((x) => x.account_id === s.me.account_id && x.nonce === b.nonce);
    if (again) return json(200, { seq: again.seq, account_id: again.account_id, text: again.text, said_at: again.said_at });
    const limited = overRate(s.dmRate, s.dmPosts);
    if (limited) return { ...limited, body: { code: 'rate_limited', message: '傳太快了' } };
    s.dmPosts.push(Date.now());
    const stored = { seq: c.seq + 1, account_id: s.me.account_id, text, said_at: new Date().toISOString(), nonce: b.nonce };
    c.messages.push(stored);
    c.seq = stored.seq;
    return json(200, { seq: stored.seq, account_id: stored.account_id, text, said_at: stored.said_at });
  }],
  ['PUT', /^\/v1\/me\/conversations\/([^/]+)\/read$/, (s, m, body) => {
    const c = conversationOf(s, m);
    if (!c) return noConversation;
    if (!body || !Number.isInteger(body.seq) || body.seq < 0) return badRequest('seq 不對');
    c.read_seq = Math.max(c.read_seq, Math.min(body.seq, c.seq));
    c.unread = c.messages.filter((x) => x.account_id !== s.me.account_id && x.seq > c.read_seq).length;
    return json(200, {});
  }],
  ['PUT', /^\/v1\/me\/conversations\/([^/]+)\/hidden$/, (s, m, body) => {
    const c = conversationOf(s, m);
    if (!c) return noConversation;
    if (!body || !Number.isInteger(body.seq) || body.seq < 0) return badRequest('seq 不對');
    c.hidden_seq = Math.min(body.seq, c.seq);
    return json(200, {});
  }],
  ['POST', /^\/v1\/me\/dms\/([^/]+)$/, (s, m) => {
    const id = decodeURIComponent(m[1]);
    if (id === s.me.account_id) return badRequest('不能私訊自己');
    const had = s.conversations.find((c) => c.peer.account_id === id);
    if (had) return json(200, { conversation_id: had.id });
    const who = knownAccount(s, id);
    if (!who) return json(404, { code: 'no_account', message: '找不到這個帳號' });
    const c = addConversation(s, { account_id: who.account_id, display_name: who.display_name, skin: who.skin || [], ...(who.character ? { character: who.character } : {}) });
    return json(200, { conversation_id: c.id });
  }],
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
