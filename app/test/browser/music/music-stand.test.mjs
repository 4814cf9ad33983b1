// The music stand: opening from the hall and the room, the two libraries over the fake REST API
// (search, favourites, collecting, upload, edit, removing, withdrawing), reading in other keys and
// as degrees, the font size, sharing into the room and a member's invitation to follow.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browserSuite, screenshot, openShellPage, runFor, runUntil, enterRoom, openPrototype } from '../harness.mjs';

const suite = browserSuite({ api: true });
const MARKUP = '<img src=x onerror=alert(1)>';
const AT = '2026-10-02T12:00:00.000Z';
const OTHER = 'aa11bb22-0000-4000-8000-000000000001';

const pub = (id, title, key, favs, body, extra = {}) => ({ id, title, key, favs, body, uploader_id: OTHER, uploader_name: '阿蘭', created_at: AT, updated_at: AT, ...extra });
function fillLibrary(store) {
  store.charts = [
    pub('c1', '夜來香', 'C', 5, '[主歌]\n| C | Dm7 | G7/B | C |'),
    pub('c2', MARKUP, 'G', 12, '| G | H7 <b>x</b> |'),
    pub('c3', 'Autumn', 'Am', 0, '| Am | E7 | Dm7 | % |'),
    pub('c4', '我的藍調', 'A', 2, '| A7 | D7 |', { uploader_id: store.me.account_id, uploader_name: store.me.display_name }),
  ];
  store.myCharts = [{ id: 'm1', chart_id: 'c1', title: '夜來香', key: 'C', my_key: 'G', body: '| C | F |', created_at: AT, updated_at: AT }];
}

/** The page over the fake shell and a REST API holding the sample library. */
function openWithLibrary() {
  suite.api.reset();
  fillLibrary(suite.api.store);
  return openShellPage(suite.browser, suite.server.url, { scenario: 'dev_account', apiUrl: suite.api.url });
}

const rows = (page) => page.$$eval('#chart-stand .cs-list .cs-row', (list) => list.map((r) => r.querySelector('.cs-r-title').textContent));
const toastText = (page) => page.textContent('#chart-stand .cs-toast');
const chords = (page) => page.$$eval('#chart-stand .cs-chart .cs-chord', (list) => list.map((c) => c.textContent));
const lastBody = (method, prefix) => suite.api.requests.filter((r) => r.method === method && r.path.startsWith(prefix)).slice(-1)[0]?.body;
async function pick(page, kind, title) {
  const id = await page.$$eval('#chart-stand .cs-row[data-kind="' + kind + '"]', (list, t) => {
    const row = list.find((r) => r.querySelector('.cs-r-title').textContent === t);
    return row ? row.dataset.id : null;
  }, title);
  assert.ok(id, 'a row for ' + title);
  await page.click('#chart-stand .cs-row[data-kind="' + kind + '"][data-id="' + id + '"]');
  await runFor(page, 100);
}

test('hall: my charts and the public library, search, keys, degrees, collecting, font size, Escape', { timeout: 120000 }, async () => {
  const { page, errors, close } = await openWithLibrary();
  try {
    await runFor(page, 300);
    const tab = '#hall [data-action="realbook"]';
    assert.equal(await page.textContent(tab), '譜架');
    assert.equal(await page.getAttribute(tab, 'aria-expanded'), 'false');
    await page.click(tab);
    assert.ok(await runUntil(page, async () => (await rows(page)).length === 1));
    assert.equal(await page.getAttribute(tab, 'aria-expanded'), 'true');
    assert.equal(await page.textContent('#chart-stand .cs-sub'), '我的譜 · 1 首');
    assert.equal(await page.textContent('#chart-stand .cs-row .cs-r-meta'), '原調 C → 我看 G');
    assert.equal(await page.textContent('#chart-stand .cs-main'), '左邊點一首歌就會在這裡顯示。公版的譜可以直接看、轉調,按「收藏」才會進我的譜。');
    // my chart reads in its own key; its public source gives the uploader line
    await pick(page, 'book', '夜來香');
    assert.deepEqual(await chords(page), ['G', 'C']);
    assert.ok(await runUntil(page, async () => /^收藏自 阿蘭 的公版 · \d{4}-\d\d-\d\d$/.test(await page.textContent('#chart-stand .cs-origin'))));
    assert.equal(suite.api.count('GET', '/v1/charts/c1'), 1);
    assert.equal(await page.textContent('#chart-stand .cs-shift'), '轉了 -5 個半音');
    // a local key change is stored at once
    await page.click('#chart-stand .cs-key[data-key="D"]');
    assert.ok(await runUntil(page, () => lastBody('PUT', '/v1/me/charts/m1')?.my_key === 'D'));
    await runFor(page, 100);
    assert.deepEqual(lastBody('PUT', '/v1/me/charts/m1'), { my_key: 'D' });
    assert.deepEqual(await chords(page), ['D', 'G']);
    // a failed key change is reverted with its error
    suite.api.script('PUT', '/v1/me/charts/m1', { status: 500, body: {} }, 1);
    await page.click('#chart-stand [data-cs="sharp"]');
    assert.ok(await runUntil(page, async () => (await page.textContent('#chart-stand .cs-note')) !== ''));
    assert.equal(await page.textContent('#chart-stand .cs-note'), 'API Server 回了 500');
    assert.deepEqual(await chords(page), ['D', 'G'], 'back to D');

    // the public tab: by favourites, a markup title as text, my upload and collected tags
    await page.click('#chart-stand [data-cs="tab-pub"]');
    assert.ok(await runUntil(page, async () => (await rows(page)).length === 4));
    assert.deepEqual(await rows(page), [MARKUP, '夜來香', '我的藍調', 'Autumn']);
    assert.equal(await page.$('#chart-stand img'), null, 'no markup from a title');
    assert.equal(await page.textContent('#chart-stand .cs-sub'), '公版譜庫 · 4 份 · 依收藏排序');
    const tags = await page.$$eval('#chart-stand .cs-row', (list) => list.map((r) => r.querySelector('.cs-tag')?.textContent || ''));
    assert.deepEqual(tags, ['', '已收藏', '我上傳的', '']);
    assert.equal(await page.getAttribute('#chart-stand .cs-row .cs-fav', 'data-tip'), '12 個人收藏了這份譜');
    assert.equal(await page.getAttribute('#chart-stand .cs-row:last-child .cs-fav', 'data-tip'), '還沒有人收藏');
    await page.hover('#chart-stand .cs-row .cs-fav');
    assert.equal(await page.textContent('#sb-tip'), '12 個人收藏了這份譜');
    await pick(page, 'pub', MARKUP);
    assert.equal(await page.textContent('#chart-stand .cs-title'), MARKUP);
    assert.equal(await page.textContent('#chart-stand .cs-warn'), '認不出的和弦(照原樣、不轉):H7、<b>x</b>');
    assert.deepEqual(await chords(page), ['G', 'H7', '<b>x</b>'], 'unknown tokens shown as they are, as text');
    assert.equal(await page.$('#chart-stand .cs-chart b'), null);

    // search: one request after 300 ms of quiet; a late answer to an older search is dropped
    const searches = () => suite.api.requests.filter((r) => r.method === 'GET' && r.path.startsWith('/v1/charts?q=')).map((r) => decodeURIComponent(r.path.slice('/v1/charts?q='.length)));
    const gate = suite.api.hold('GET', '/v1/charts?q=%E5%A4%9C');
    await page.fill('#chart-stand .cs-search', '夜');
    await runFor(page, 350);
    assert.ok(await runUntil(page, () => gate.waiting.length === 1, 1000), 'the search for 夜 is on its way');
    await page.fill('#chart-stand .cs-search', 'a');
    await runFor(page, 100);
    await page.fill('#chart-stand .cs-search', 'au');
    await runFor(page, 100);
    await page.fill('#chart-stand .cs-search', 'aut');
    await runFor(page, 250);
    assert.equal(searches().filter((q) => q.startsWith('a')).length, 0, 'nothing before 300 ms of quiet');
    await runFor(page, 100);
    assert.ok(await runUntil(page, async () => (await rows(page)).join() === 'Autumn'));
    assert.deepEqual(searches().filter((q) => q.startsWith('a')), ['aut']);
    gate.release();
    await runFor(page, 300);
    assert.deepEqual(await rows(page), ['Autumn'], 'the late answer for 夜 is dropped');
    await page.fill('#chart-stand .cs-search', 'zzz');
    await runFor(page, 400);
    assert.ok(await runUntil(page, async () => (await page.textContent('#chart-stand .cs-list')) === '沒有符合的譜。'));
    // each tab keeps its own text
    await page.click('#chart-stand [data-cs="tab-book"]');
    await runFor(page, 100);
    assert.equal(await page.inputValue('#chart-stand .cs-search'), '');
    await page.fill('#chart-stand .cs-search', '  夜來 ');
    await runFor(page, 100);
    assert.deepEqual(await rows(page), ['夜來香']);
    await page.fill('#chart-stand .cs-search', 'x');
    await runFor(page, 100);
    assert.equal(await page.textContent('#chart-stand .cs-list'), '沒有符合的譜。');
    await page.click('#chart-stand [data-cs="tab-pub"]');
    await runFor(page, 100);
    assert.equal(await page.inputValue('#chart-stand .cs-search'), 'zzz');
    await page.fill('#chart-stand .cs-search', '');
    assert.ok(await runUntil(page, async () => (await rows(page)).length === 4), 'an empty search goes out at once');

    // an A minor chart viewed in B flat minor: minor keys, flat spelling, back to the written key
    await pick(page, 'pub', 'Autumn');
    const keyNames = await page.$$eval('#chart-stand .cs-key', (list) => list.map((b) => b.textContent));
    assert.deepEqual(keyNames.slice(0, 4), ['Cm', 'C#m', 'Dm', 'Ebm']);
    assert.equal(await page.getAttribute('#chart-stand .cs-key[data-key="Am"]', 'title'), '原調');
    assert.equal(await page.isDisabled('#chart-stand [data-cs="home"]'), true);
    await page.click('#chart-stand .cs-key[data-key="Bbm"]');
    await runFor(page, 100);
    assert.deepEqual(await chords(page), ['Bbm', 'F7', 'Ebm7', '%']);
    assert.equal(await page.textContent('#chart-stand [data-cs="home"]'), '回原調 Am');
    assert.equal(await page.isDisabled('#chart-stand [data-cs="home"]'), false);
    assert.equal(await page.textContent('#chart-stand .cs-shift'), '轉了 +1 個半音');
    // degrees of the viewed key, chosen once for every chart
    await page.click('#chart-stand [data-cs="style-degree"]');
    await runFor(page, 100);
    assert.deepEqual(await chords(page), ['6m', '37', '2m7', '%']);
    assert.equal(await page.$$eval('#chart-stand .cs-chart .cs-chord', (list) => list[2].innerHTML), '2m<sup>7</sup>');
    assert.equal(await page.evaluate(() => localStorage.getItem('vt-chart-style')), 'degree');
    await page.click('#chart-stand [data-cs="style-chord"]');
    await runFor(page, 1600);
    const analytics = await page.evaluate(() => window.__fake.engine.analytics);
    assert.deepEqual(analytics.filter(([n]) => n === 'chart_style'), [['chart_style', { style: 'chord' }]], 'one batched style report');
    assert.ok(analytics.some(([n, p]) => n === 'chart_open' && p.from === 'search' && p.in_room === 'hall'));

    // collecting a chart viewed in D when written in C: POST, then PUT with my_key D
    // every opening reloads the lists
    suite.api.store.myCharts = [];
    const bookLoads = suite.api.count('GET', '/v1/me/charts');
    await page.click('#chart-stand [data-cs="close"]');
    await runFor(page, 100);
    assert.equal(await page.isVisible('#chart-stand'), false);
    await page.click(tab);
    assert.ok(await runUntil(page, () => suite.api.count('GET', '/v1/me/charts') === bookLoads + 1));
    await runFor(page, 200);
    await pick(page, 'pub', '夜來香');
    assert.equal(await page.textContent('#chart-stand .cs-shift'), '原調', 'the public view key is forgotten on closing');
    await page.click('#chart-stand .cs-key[data-key="D"]');
    await runFor(page, 100);
    assert.equal(await page.textContent('#chart-stand [data-cs="collect"]'), '收藏(用 D 記)');
    await page.click('#chart-stand [data-cs="collect"]');
    assert.ok(await runUntil(page, async () => (await toastText(page)) === '收藏了「夜來香」,用 D 記'));
    const calls = suite.api.requests.filter((r) => r.path.startsWith('/v1/me/charts') && r.method !== 'GET').slice(-2);
    assert.deepEqual(calls.map((r) => [r.method, r.body]), [['POST', { chart_id: 'c1' }], ['PUT', { my_key: 'D' }]]);
    assert.equal(await page.textContent('#chart-stand .cs-foot'), '公版 · 所有登入的人都看得到已在我的譜', 'no share button in the hall');
    assert.equal(await page.isDisabled('#chart-stand .cs-foot button:last-child'), true);
    assert.match(await page.textContent('#chart-stand .cs-origin'), / · 6$/, 'one more favourite');
    await runFor(page, 2600);
    assert.equal(await page.isVisible('#chart-stand .cs-toast'), false, 'the toast goes after 2.5 s');

    // the font size in steps of 4 between 16 and 40
    const size = () => page.$eval('#chart-stand .cs-chart', (n) => n.style.fontSize);
    assert.equal(await size(), '24px');
    for (let i = 0; i < 5; i++) await page.click('#chart-stand [data-cs="font-up"]', { force: true });
    await runFor(page, 100);
    assert.equal(await size(), '40px');
    assert.equal(await page.isDisabled('#chart-stand [data-cs="font-up"]'), true);
    for (let i = 0; i < 7; i++) await page.click('#chart-stand [data-cs="font-down"]', { force: true });
    await runFor(page, 100);
    assert.equal(await size(), '16px');
    assert.equal(await page.isDisabled('#chart-stand [data-cs="font-down"]'), true);
    // the tall toggle and the placement over the hall
    assert.equal(await page.textContent('#chart-stand [data-cs="tall"]'), '＋');
    const box = await page.$eval('#chart-stand', (n) => [n.offsetLeft, n.offsetTop, n.offsetWidth, n.offsetHeight, innerWidth, innerHeight]);
    assert.deepEqual(box.slice(0, 4), [12, 12, box[4] - 24, box[5] - 24]);
    await screenshot(page, 'music-stand-hall');

    // Escape closes it in the hall
    await page.keyboard.press('Escape');
    await runFor(page, 100);
    assert.equal(await page.isVisible('#chart-stand'), false);
    assert.equal(await page.getAttribute(tab, 'aria-expanded'), 'false');

    // a list answer that arrives after the account changed is dropped
    const held = suite.api.hold('GET', '/v1/me/charts');
    const loadsBefore = suite.api.count('GET', '/v1/me/charts');
    const old = { id: 'old', chart_id: null, title: '上一個帳號的譜', key: 'C', my_key: null, body: '| C |', created_at: AT, updated_at: AT };
    suite.api.script('GET', '/v1/me/charts', { status: 500, body: {} }, 1);
    suite.api.script('GET', '/v1/me/charts', { status: 200, body: { charts: [old] } }, 1);
    await page.click(tab);
    assert.ok(await runUntil(page, () => held.waiting.length === 1, 1000));
    await page.evaluate(() => { const e = window.__fake.engine; e.set({ account: { ...e.state.account, account_id: 'bb22cc33-0000-4000-8000-000000000002' } }); });
    await runFor(page, 300);
    held.release();
    assert.ok(await runUntil(page, () => suite.api.count('GET', '/v1/me/charts') === loadsBefore + 2), 'the new account asks again');
    await runFor(page, 300);
    assert.equal(await page.textContent('#chart-stand .cs-list'), '讀不到我的譜,關掉再打開試試。');
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('upload, edit, remove and withdraw; the editor refuses with its texts', { timeout: 120000 }, async () => {
  const { page, errors, close } = await openWithLibrary();
  try {
    await runFor(page, 300);
    await page.click('#hall [data-action="realbook"]');
    assert.ok(await runUntil(page, async () => (await rows(page)).length === 1));
    await page.click('#chart-stand [data-cs="upload"]');
    await runFor(page, 100);
    assert.equal(await page.textContent('#chart-stand .cs-f-note'), '上傳後就是公版:所有登入的人都看得到、能收藏。會同時放一份進你的譜。');
    const save = '#chart-stand .cs-f-save';
    assert.equal(await page.textContent(save), '上傳成公版');
    await page.click(save);
    assert.equal(await page.textContent('#chart-stand .cs-f-error'), '歌名要填。');
    await page.fill('#chart-stand .cs-f-title', MARKUP);
    await page.click(save);
    assert.equal(await page.textContent('#chart-stand .cs-f-error'), '至少要放一個和弦。');
    // the palette: F with maj7 on the plus cell, then a second section left unnamed
    await page.selectOption('#chart-stand .cs-f-key', 'F');
    await page.click('#chart-stand .chart-pal [data-act="root"][data-arg="F"]');
    await page.click('#chart-stand .chart-pal [data-act="quality"][data-arg="maj7"]');
    assert.equal(await page.getAttribute('#chart-stand .chart-pal [data-act="quality"][data-arg="maj7"]', 'class'), 'pb on');
    const roots = await page.$$eval('#chart-stand .chart-pal [data-act="root"]', (list) => list.map((b) => b.textContent));
    assert.equal(roots[10], 'Bb', 'F uses flats');
    await page.click('#chart-stand .chart-pal [data-act="section"][data-arg="B"]');
    await page.fill('#chart-stand .secname >> nth=1', '');
    // typing into the new section: letters go into the bar, Enter moves on to the next plus cell
    await page.click('#chart-stand .chart-sec:nth-child(2) .bar.plus');
    await page.keyboard.type('Gm7 C7');
    assert.equal(await page.textContent('#chart-stand .bar.typing .bar-type'), 'Gm7 C7');
    await page.keyboard.press('Enter');
    // the keyboard: Shift+arrows select, Ctrl+C / Ctrl+V copy onto the plus cell, Escape drops typing
    await page.keyboard.press('Shift+ArrowLeft');
    await page.keyboard.press('Control+c');
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('Control+v');
    await page.keyboard.type('Am');
    await page.keyboard.press('Escape');
    await page.keyboard.press('ArrowLeft');
    await page.click('#chart-stand .chart-pal [data-act="deleteBar"]');
    const bars = await page.$$eval('#chart-stand .chart-sec:nth-child(2) .bar:not(.plus)', (list) => list.map((b) => Array.from(b.querySelectorAll('.chord')).map((c) => c.textContent).join(' ')));
    assert.deepEqual(bars, ['Gm7 C7'], 'pasted after the last bar, then deleted');
    assert.equal(await page.isVisible('#chart-stand'), true, 'Escape in a form does not close the stand');
    await page.click(save);
    assert.equal(await page.textContent('#chart-stand .cs-f-error'), '第 2 段的段落名要填。');
    await page.fill('#chart-stand .secname >> nth=1', '副歌');
    await page.click(save);
    assert.ok(await runUntil(page, () => suite.api.count('POST', '/v1/charts') === 1));
    assert.deepEqual(lastBody('POST', '/v1/charts'), { title: MARKUP, key: 'F', body: '[A]\n| Fmaj7 |\n\n[副歌]\n| Gm7 C7 |' });
    assert.ok(await runUntil(page, async () => (await toastText(page)) === '「' + MARKUP + '」上傳成公版,也放進你的譜了'));
    assert.equal(await page.getAttribute('#chart-stand [data-cs="tab-pub"]', 'aria-selected'), 'true');
    assert.ok(await runUntil(page, async () => (await page.$$('#chart-stand .cs-row.on')).length === 1));
    assert.equal(await page.textContent('#chart-stand .cs-row.on .cs-r-title'), MARKUP);
    assert.equal(await page.$('#chart-stand img'), null);
    assert.deepEqual(await chords(page), ['Fmaj7', 'Gm7', 'C7']);
    // editing the public chart the player uploaded
    await page.click('#chart-stand [data-cs="edit"]');
    await runFor(page, 100);
    assert.equal(await page.textContent('#chart-stand .cs-f-note'), '改公版不會影響已經收藏的人手上那份。');
    await page.fill('#chart-stand .cs-f-title', '新歌');
    await page.click(save);
    assert.ok(await runUntil(page, async () => (await toastText(page)) === '公版改好了'));
    assert.equal(lastBody('PUT', '/v1/charts/').title, '新歌');
    // withdrawing it
    await page.click('#chart-stand [data-cs="withdraw"]');
    assert.ok(await runUntil(page, async () => (await toastText(page)) === '「新歌」已下架;收藏的人手上那份不受影響'));
    assert.equal(suite.api.store.charts.some((c) => c.title === '新歌'), false);
    assert.equal(await page.textContent('#chart-stand .cs-main .cs-hint'), '左邊點一首歌就會在這裡顯示。公版的譜可以直接看、轉調,按「收藏」才會進我的譜。');

    // editing my copy: the key unchanged keeps my_key, a new key sets it
    await page.click('#chart-stand [data-cs="tab-book"]');
    await runFor(page, 100);
    assert.ok(await runUntil(page, async () => (await rows(page)).includes('夜來香')));
    await pick(page, 'book', '夜來香');
    await page.click('#chart-stand [data-cs="edit"]');
    await runFor(page, 100);
    assert.equal(await page.textContent('#chart-stand .cs-f-note'), '改的是你自己這一份,不影響公版。');
    await page.fill('#chart-stand .cs-f-title', '夜來香(慢)');
    await page.click(save);
    assert.ok(await runUntil(page, async () => (await toastText(page)) === '存好了'));
    assert.deepEqual(lastBody('PUT', '/v1/me/charts/m1'), { title: '夜來香(慢)', key: 'C', body: '| C | F |', my_key: 'G' });
    await page.click('#chart-stand [data-cs="edit"]');
    await runFor(page, 100);
    await page.selectOption('#chart-stand .cs-f-key', 'Eb');
    await page.click(save);
    assert.ok(await runUntil(page, () => lastBody('PUT', '/v1/me/charts/m1').key === 'Eb'));
    assert.equal(lastBody('PUT', '/v1/me/charts/m1').my_key, 'Eb');
    // a failed save keeps the form with its error
    suite.api.script('PUT', '/v1/me/charts/m1', { status: 503, body: { message: '伺服器忙線' } }, 1);
    await runFor(page, 100);
    await page.click('#chart-stand [data-cs="edit"]');
    await runFor(page, 100);
    await page.click(save);
    assert.ok(await runUntil(page, async () => (await page.textContent('#chart-stand .cs-f-error')) === '伺服器忙線'));
    await page.click('#chart-stand .cs-f-cancel');
    await runFor(page, 100);
    // removing my copy
    await page.click('#chart-stand [data-cs="remove"]');
    assert.ok(await runUntil(page, async () => (await toastText(page)) === '已從我的譜拿掉「夜來香(慢)」'));
    assert.equal(suite.api.store.myCharts.some((c) => c.id === 'm1'), false);

    // a collected chart's public source: a 404 is not asked again, another failure is
    const copy = (id, chartId) => ({ id, chart_id: chartId, title: id, key: 'C', my_key: null, body: '| C |', created_at: AT, updated_at: AT });
    suite.api.store.charts.push(pub('c-hidden', '不公開', 'C', 0, '| C |', { unlisted: true }));
    suite.api.store.myCharts = [copy('gone', 'c-gone'), copy('later', 'c-hidden')];
    suite.api.script('GET', '/v1/charts/c-hidden', { status: 500, body: {} }, 1);
    await page.click('#chart-stand [data-cs="close"]');
    await runFor(page, 100);
    await page.click('#hall [data-action="realbook"]');
    assert.ok(await runUntil(page, async () => (await rows(page)).length === 2));
    for (const id of ['later', 'gone', 'later', 'gone']) {
      await pick(page, 'book', id);
      await runFor(page, 300);
    }
    assert.equal(suite.api.count('GET', '/v1/charts/c-gone'), 1);
    assert.equal(suite.api.count('GET', '/v1/charts/c-hidden'), 2);
    assert.match(await page.textContent('#chart-stand .cs-origin'), /^收藏自公版 · /);
    await pick(page, 'book', 'later');
    assert.match(await page.textContent('#chart-stand .cs-origin'), /^收藏自 阿蘭 的公版 · /);
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('room: the sidebar button, sharing, a member\'s invitation and following, put away, refused in the engineer\'s seat', { timeout: 120000 }, async () => {
  const { page, errors, close } = await openWithLibrary();
  try {
    await enterRoom(page);
    const button = '#sidebar [data-sb="chart"]';
    assert.equal(await page.textContent(button), '譜架');
    assert.equal(await page.getAttribute(button, 'aria-expanded'), 'false');
    await page.click(button);
    await runFor(page, 200);
    assert.equal(await page.getAttribute(button, 'aria-expanded'), 'true');
    const roomId = await page.evaluate(() => window.__vtPage.pageState.state.room_id);
    // the stand stays left of the sidebar
    const [right, sideLeft] = await page.evaluate(() => [document.getElementById('chart-stand').getBoundingClientRect().right, document.getElementById('sidebar').getBoundingClientRect().left]);
    assert.ok(right <= sideLeft - 12 + 0.5, right + ' ' + sideLeft);

    // the tall toggle: from the stage's bottom down to the window's, above the mixer strip in both
    const bottom = () => page.evaluate(() => document.getElementById('chart-stand').getBoundingClientRect().bottom);
    const limits = await page.evaluate(() => ({
      stage: document.getElementById('game').getBoundingClientRect().bottom, win: innerHeight,
      strip: window.__vtPage.mixer.layout ? window.__vtPage.mixer.layout.stripTop : Infinity,
    }));
    assert.equal(await bottom(), Math.min(limits.stage, limits.win, limits.strip - 12));
    await page.click('#chart-stand [data-cs="tall"]');
    await runFor(page, 100);
    assert.equal(await page.textContent('#chart-stand [data-cs="tall"]'), '−');
    assert.equal(await page.getAttribute('#chart-stand [data-cs="tall"]', 'title'), '回到預設高度');
    assert.equal(await bottom(), Math.min(limits.win - 12, limits.strip - 12));
    await page.click('#chart-stand [data-cs="tall"]');
    await runFor(page, 100);
    assert.equal(await page.textContent('#chart-stand [data-cs="tall"]'), '＋');

    // sharing a public chart in the key it is viewed in
    await page.click('#chart-stand [data-cs="tab-pub"]');
    assert.ok(await runUntil(page, async () => (await rows(page)).length === 4));
    await pick(page, 'pub', '夜來香');
    await page.click('#chart-stand .cs-key[data-key="D"]');
    await runFor(page, 100);
    assert.equal(await page.textContent('#chart-stand [data-cs="share"]'), '邀請大家看這份');
    await page.click('#chart-stand [data-cs="share"]');
    assert.ok(await runUntil(page, async () => (await toastText(page)) === '請房裡的人看「夜來香」'));
    assert.deepEqual(lastBody('PUT', '/v1/rooms/' + roomId + '/chart'), { title: '夜來香', key: 'D', body: '[主歌]\n| D | Em7 | A7/C# | D |', from: { kind: 'pub', id: 'c1' } });
    assert.equal(await page.textContent('#chart-stand .cs-room-entry'), '房裡的譜你分享的');
    assert.equal(await page.textContent('#chart-stand [data-cs="share"]'), '換成這份');
    const analytics = () => page.evaluate(() => window.__fake.engine.analytics);
    assert.ok((await analytics()).some(([n, p]) => n === 'chart_share' && p.from === 'pub'));
    // reading it in another key re-shares it transposed
    await page.click('#chart-stand .cs-key[data-key="E"]');
    assert.ok(await runUntil(page, () => lastBody('PUT', '/v1/rooms/' + roomId + '/chart').key === 'E'));
    assert.equal(lastBody('PUT', '/v1/rooms/' + roomId + '/chart').body, '[主歌]\n| E | F#m7 | B7/D# | E |');

    // the room entry shows my share; the sharer takes it back
    await page.click('#chart-stand [data-cs="room"]');
    await runFor(page, 100);
    assert.equal(await page.textContent('#chart-stand .cs-origin'), '房裡的譜 · 你分享的');
    assert.deepEqual(await chords(page), ['E', 'F#m7', 'B7/D#', 'E']);
    assert.equal(await page.textContent('#chart-stand .cs-foot'), '房裡的人看的是這份收回已在我的譜');
    await page.click('#chart-stand [data-cs="take-back"]');
    assert.ok(await runUntil(page, async () => (await toastText(page)) === '收回了'));
    assert.equal(suite.api.count('DELETE', '/v1/rooms/' + roomId + '/chart'), 1);
    await runFor(page, 1600);
    assert.ok((await analytics()).some(([n, p]) => n === 'chart_transpose' && p.steps === 4), 'the last key of the batch: C to E');
    assert.ok((await analytics()).some(([n, p]) => n === 'chart_open' && p.in_room === 'room'));

    // a member shares another chart: the invitation, as text
    const shared = (key, body, version) => ({ sharer_id: OTHER, sharer_name: '<b>阿蘭</b>', title: MARKUP, key, body, from: null, version, shared_at: AT });
    const push = (chart) => page.evaluate(([id, c]) => window.__fake.engine.set({ events: { room_chart: { room_id: id, chart: c } } }), [roomId, chart]);
    await push(shared('C', '| C | G7 |', 1));
    await runFor(page, 400);
    assert.equal(await page.isVisible('#chart-invite'), true);
    assert.equal(await page.textContent('#chart-invite .ci-text'), '<b>阿蘭</b>邀請你看《' + MARKUP + '》');
    assert.equal(await page.$('#chart-invite b, #chart-invite img'), null);
    const [inv, standBox, head] = await page.evaluate(() => ['#chart-invite', '#chart-stand', '#chart-stand .cs-head'].map((q) => {
      const r = document.querySelector(q).getBoundingClientRect();
      return { right: r.right, top: r.top, bottom: r.bottom };
    }));
    assert.equal(inv.right, standBox.right - 8, 'the invitation 8 px in from the stand\'s right edge');
    assert.equal(inv.top, head.bottom, 'under the stand\'s head');
    await screenshot(page, 'music-stand-room-invitation');
    await page.click('#chart-invite [data-ci="yes"]');
    await runFor(page, 200);
    assert.equal(await page.isVisible('#chart-invite'), false);
    assert.ok((await analytics()).some(([n, p]) => n === 'chart_share_accept' && p.ok === 'yes'));
    assert.equal(await page.textContent('#chart-stand .cs-origin'), '房裡的譜 · <b>阿蘭</b> 分享的');
    assert.deepEqual(await chords(page), ['C', 'G7']);
    assert.equal(await page.textContent('#chart-stand .cs-room-entry'), '房裡的譜<b>阿蘭</b> 分享的');
    // the sharer transposes: followers see the new key without a new invitation
    await push(shared('D', '| D | A7 |', 2));
    await runFor(page, 400);
    assert.equal(await page.isVisible('#chart-invite'), false);
    assert.deepEqual(await chords(page), ['D', 'A7']);
    // a game master who is unseen cannot take it back; a seen one can
    await page.evaluate(() => { const e = window.__fake.engine; e.own().gm = true; e.state.room_state.hidden = true; e.pushState(); });
    await runFor(page, 400);
    await page.click('#chart-stand [data-cs="room"]');
    await runFor(page, 100);
    assert.equal(await page.isDisabled('#chart-stand [data-cs="take-back"]'), true);
    assert.equal(await page.getAttribute('#chart-stand [data-cs="take-back"]', 'data-tip'), '先現身才能收回');
    await page.evaluate(() => { const e = window.__fake.engine; e.state.room_state.hidden = false; e.pushState(); });
    await runFor(page, 400);
    await page.click('#chart-stand .cs-key[data-key="D"]');
    await runFor(page, 100);
    assert.equal(await page.isDisabled('#chart-stand [data-cs="take-back"]'), false);
    await page.evaluate(() => { const e = window.__fake.engine; e.own().gm = false; e.pushState(); });
    await runFor(page, 400);
    // a local key change stops following; the sharer's next key is not taken
    await page.click('#chart-stand .cs-key[data-key="F"]');
    await runFor(page, 100);
    assert.deepEqual(await chords(page), ['F', 'C7']);
    assert.equal(await page.textContent('#chart-stand [data-cs="follow"]'), '跟著 <b>阿蘭</b>');
    await push(shared('E', '| E | B7 |', 3));
    await runFor(page, 400);
    assert.deepEqual(await chords(page), ['F', 'C7']);
    assert.equal(await page.isVisible('#chart-invite'), false);
    await page.click('#chart-stand [data-cs="follow"]');
    await runFor(page, 100);
    assert.deepEqual(await chords(page), ['E', 'B7']);
    // declining a new chart
    await push({ ...shared('G', '| G | Em |', 4), title: '另一首' });
    await runFor(page, 400);
    assert.equal(await page.textContent('#chart-invite .ci-text'), '<b>阿蘭</b>邀請你看《另一首》');
    await page.click('#chart-invite [data-ci="no"]');
    await runFor(page, 200);
    assert.equal(await page.isVisible('#chart-invite'), false);
    assert.ok((await analytics()).some(([n, p]) => n === 'chart_share_accept' && p.ok === 'no'));
    // put away: the notice for 4 s
    await push(null);
    await runFor(page, 400);
    assert.equal(await page.textContent('#chart-put-away'), '<b>阿蘭</b>收起了譜');
    assert.equal(await page.isVisible('#chart-stand .cs-room-entry'), false);
    // gone within one turn of the idle frame loop after its 4 s
    await runFor(page, 4000 + 100);
    assert.equal(await page.isVisible('#chart-put-away'), false);

    // the engineer's seat: the stand closes and does not open
    await page.evaluate(() => { const e = window.__fake.engine; e.own().seat = 'foh'; e.pushState(); });
    await runFor(page, 400);
    assert.equal(await page.isVisible('#chart-stand'), false);
    assert.equal(await page.evaluate(() => window.__vtPage.musicStand.open), false);
    assert.equal(await page.isVisible('#sidebar [data-sb="chart"]'), false);
    assert.equal(await page.evaluate(() => window.__vtPage.openStand()), false, 'refused from the engineer\'s seat');
    await runFor(page, 200);
    assert.equal(await page.isVisible('#chart-stand'), false);
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('prototype mode: the built-in store answers the same calls, every row marked 假的', { timeout: 120000 }, async () => {
  const { page, errors } = await openPrototype(suite);
  try {
    await runFor(page, 200);
    await page.click('#hall [data-action="realbook"]');
    await runFor(page, 200);
    assert.equal((await rows(page)).length, 2);
    const fakes = await page.$$eval('#chart-stand .cs-row', (list) => list.map((r) => r.querySelector('.cs-fake')?.textContent));
    assert.deepEqual(fakes, ['假的', '假的']);
    await page.click('#chart-stand [data-cs="tab-pub"]');
    await runFor(page, 200);
    const favs = await page.$$eval('#chart-stand .cs-row .cs-fav', (list) => list.map((f) => Number(f.textContent)));
    assert.equal(favs.length, 5);
    assert.deepEqual(favs, [...favs].sort((a, b) => b - a), 'by favourites');
    // into the demo room: share and take back
    await page.click('#chart-stand [data-cs="close"]');
    await runFor(page, 100);
    await page.click('#proto-room');
    for (let i = 0; i < 40 && (await page.evaluate(() => window.__vtPage.stage.key)) !== 'room'; i++) await runFor(page, 100);
    await runFor(page, 200);
    await page.click('#sidebar [data-sb="chart"]');
    await runFor(page, 200);
    assert.equal(await page.isVisible('#chart-stand'), true);
    await page.click('#chart-stand .cs-row[data-kind="pub"]');
    await runFor(page, 100);
    await page.click('#chart-stand [data-cs="share"]');
    await runFor(page, 200);
    assert.equal(await page.textContent('#chart-stand .cs-room-entry'), '房裡的譜你分享的');
    await page.click('#chart-stand [data-cs="room"]');
    await runFor(page, 100);
    await page.click('#chart-stand [data-cs="take-back"]');
    await runFor(page, 200);
    assert.equal(await page.isVisible('#chart-stand .cs-room-entry'), false);
    assert.equal(await toastText(page), '收回了');
    assert.deepEqual(errors, []);
  } finally {
    await page.clock.resume();
    await page.close();
  }
});
