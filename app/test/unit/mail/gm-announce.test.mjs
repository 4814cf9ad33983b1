// Announcements: Taipei time texts, the text rule and the checks before saving.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { taipeiText, fromTaipeiText, normaliseText, codePoints, status, statusChangesIn, announcementBody, apiErrorText } from '../../../src/mail/gm-announce.js';

test('Taipei time: shown eight hours ahead, read back only in the exact form', () => {
  assert.equal(taipeiText('2026-03-01T17:30:00Z'), '2026-03-02T01:30');
  assert.equal(taipeiText(null), '');
  assert.equal(fromTaipeiText('2026-03-02T01:30'), '2026-03-01T17:30:00.000Z');
  for (const bad of ['2026-3-02T01:30', '2026-03-02 01:30', '2026-02-30T10:00', '2026-03-02T24:00', '2026-03-02T01:30:00', '']) assert.equal(fromTaipeiText(bad), null, bad);
});

test('the text rule: line breaks and tabs become one blank, counted in code points', () => {
  assert.equal(normaliseText('  維修\r\n\t通知 '), '維修 通知');
  assert.equal(codePoints('🎸'), 1);
  assert.equal(codePoints('👍🏽'), 2);
  const t = Date.parse('2026-03-01T00:00:00Z');
  assert.deepEqual([
    status({ starts_at: '2026-03-01T00:00:30Z' }, t), status({ starts_at: '2026-02-28T00:00:00Z', ends_at: '2026-03-01T00:00:00Z' }, t), status({}, t),
  ], ['later', 'ended', 'on']);
});

test('checks before saving, first failure wins; untouched times keep the stored ones exactly', () => {
  const orig = { from: '2026-03-02T01:30', to: '', starts_at: '2026-03-01T17:30:12.345Z', ends_at: null };
  const cases = [
    [{ text: ' \n ' }, { error: '內文不能是空的' }],
    [{ text: '字'.repeat(81) }, { error: '內文最多 80 字' }],
    [{ text: '字'.repeat(79) + '\n字' }, { error: '內文最多 80 字' }],
    [{ text: '字'.repeat(78) + '\n字', from: '', to: '' }, { body: { text: '字'.repeat(78) + ' 字', starts_at: null, ends_at: null } }],
    [{ text: 'a', from: '2026-13-01T00:00', to: '' }, { error: '開始時間的格式不對' }],
    [{ text: 'a', from: '', to: 'tomorrow' }, { error: '結束時間的格式不對' }],
    [{ text: 'a', from: '2026-03-02T10:00', to: '2026-03-02T10:00' }, { error: '開始要早於結束' }],
    [{ id: 7, text: '新的字', from: orig.from, to: '', orig }, { body: { text: '新的字', starts_at: '2026-03-01T17:30:12.345Z', ends_at: null } }],
    [{ id: 7, text: 'a', from: '', to: '', orig }, { body: { text: 'a', starts_at: null, ends_at: null } }],
  ];
  for (const [form, want] of cases) assert.deepEqual(announcementBody({ from: '', to: '', ...form }), want, JSON.stringify(form));
  assert.equal(apiErrorText({ code: 'too_many_announcements', message: 'x' }), '公告最多 10 則,先刪掉一則再新增');
  assert.equal(apiErrorText({ code: 'other', message: '伺服器說不' }), '伺服器說不');
  assert.equal(apiErrorText(null), '沒成功,請再試一次');
});

test('an announcement asks for a frame when its status changes, and not before', () => {
  const t = Date.parse('2025-03-01T12:00:00Z');
  const at = (minutes) => new Date(t + minutes * 60000).toISOString();
  for (const a of [{ starts_at: at(5) }, { starts_at: at(5), ends_at: at(90) }, { starts_at: at(-5), ends_at: at(30) }, { ends_at: at(0.5) }]) {
    const wait = statusChangesIn(a, t);
    assert.ok(wait > 0 && wait < Infinity, JSON.stringify(a) + ': ' + wait);
    assert.equal(status(a, t + wait - 1), status(a, t), JSON.stringify(a) + ': the same status until then');
    assert.notEqual(status(a, t + wait), status(a, t), JSON.stringify(a) + ': another at it');
  }
  for (const a of [{}, { starts_at: at(-5) }, { starts_at: at(-90), ends_at: at(-5) }]) assert.equal(statusChangesIn(a, t), Infinity, JSON.stringify(a));
});
