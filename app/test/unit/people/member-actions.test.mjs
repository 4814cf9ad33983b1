// Member actions: the report mail's exact texts, blocking and removing through the fake engine.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { pageState } from '../../../src/engine/page-state.js';
import { stageMessage } from '../../../src/base/stage-message.js';
import { reportMail, reportMailUrl, blockMember, removeMember } from '../../../src/people/member-actions.js';
import { useFakeEngine } from '../doubles-bridge.mjs';
import { ROOM } from '../../doubles/fake-engine.mjs';

const date = new Date('2026-12-17T02:05:00Z');

test('the report from a room in UTC−3:30', () => {
  const mail = reportMail({ name: '阿明', id: 2, account: 'abc', inRoom: true }, { date, zoneOffset: 210, code: 'K7RM3Q', reporter: '測試鼓手' });
  assert.equal(mail.subject, 'Vantrelo 檢舉:阿明(邀請碼 K7RM3Q)');
  assert.equal(mail.body, [
    '時間:2026-12-16 22:35(UTC-3.5)', '邀請碼:K7RM3Q', '被檢舉的人:阿明(編號 2)', '檢舉人:測試鼓手', '', '發生了什麼事:', '', '',
    '(請附上聊天畫面的截圖:Vantrelo 不保存聊天內容和聲音)',
  ].join('\r\n'));
});

test('the report from the hall in UTC+8 names the account, or 不明', () => {
  const hall = reportMail({ name: '', id: 7, account: 'acc-1', inRoom: false }, { date, zoneOffset: -480, code: '', reporter: '' });
  assert.equal(hall.subject, 'Vantrelo 檢舉:編號 7');
  assert.deepEqual(hall.body.split('\r\n').slice(0, 3), ['時間:2026-12-17 10:05(UTC+8)', '被檢舉的人:(沒有名字)(帳號 acc-1)', '檢舉人:']);
  const unknown = reportMail({ name: '某人', inRoom: false }, { date, zoneOffset: 0, code: '', reporter: 'x' });
  assert.equal(unknown.body.split('\r\n')[1], '被檢舉的人:某人(帳號 不明)');
  assert.equal(unknown.body.split('\r\n')[0], '時間:2026-12-17 02:05(UTC+0)');
});

test('the mail goes to the support address alone, whatever the name holds', () => {
  const url = reportMailUrl({ subject: 'x&cc=evil@x.test', body: 'a?bcc=evil@x.test\r\n' }, 'support@vantrelo.app');
  const parsed = new URL(url);
  assert.equal(parsed.protocol + parsed.pathname, 'mailto:support@vantrelo.app');
  assert.deepEqual([...parsed.searchParams.keys()], ['subject', 'body']);
  assert.equal(parsed.searchParams.get('subject'), 'x&cc=evil@x.test');
});

let fake;
beforeEach(() => {
  fake = useFakeEngine({ scenario: 'in_room' });
  stageMessage.text = null;
});

test('blocking during a broadcast says the audience still hears him, and adds him to the blocked list', async () => {
  fake.engine.set({ room_state: { ...pageState.state.room_state, live: { stream: 's', audience: 3, paused: false } } });
  assert.equal(await blockMember('acc-2', '阿明'), true);
  assert.equal(stageMessage.text, '已封鎖 阿明:你不會再聽到、看到他。公開直播時對方仍聽得到。要解除:按「錄音介面設定」→「黑名單列表」。');
  assert.deepEqual(fake.sent('block.set'), [{ account_id: 'acc-2', blocked: true }]);
  assert.ok(pageState.state.blocked.includes('acc-2'));
  fake.engine.refuseNext('block.set', 'failed', '封鎖清單存不進去');
  assert.equal(await blockMember('acc-3', '小美'), false);
  assert.equal(stageMessage.text, '封鎖清單存不進去');
});

test('removing: nothing is sent without an account; a refused kick shows its error, not success', async () => {
  assert.equal(await removeMember({ name: '阿明' }), false);
  assert.equal(stageMessage.text, '現在還不能請他離開,請稍後再試。');
  assert.deepEqual(fake.sent('api.call'), []);
  fake.engine.refuseNext('api.call', 'not_host', '只有房主能請人離開');
  assert.equal(await removeMember({ name: '阿明', account: 'acc-2' }), false);
  assert.equal(stageMessage.text, '只有房主能請人離開');
  assert.deepEqual(fake.sent('api.call'), [{ method: 'POST', path: '/v1/rooms/' + ROOM.id + '/kicks', body: { account_id: 'acc-2' } }]);
});
