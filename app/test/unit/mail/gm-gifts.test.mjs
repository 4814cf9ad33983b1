// Gift campaigns: the new form's window, the checks before saving and the request body.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { newCampaignForm, editCampaignForm, campaignBody, campaignErrorText } from '../../../src/mail/gm-gifts.js';

const NOW = Date.parse('2026-03-01T05:42:10Z'); // 13:42 in Taipei

test('a new campaign sends from the current full hour for seven days, expiring with its end', () => {
  const f = newCampaignForm(NOW);
  assert.deepEqual([f.from, f.to, f.expires, f.audience, f.items, f.expiresTouched], ['2026-03-01T13:00', '2026-03-08T13:00', '2026-03-08T13:00', 'everyone', [], false]);
});

test('checks before saving, first failure wins', () => {
  const ok = { ...newCampaignForm(NOW), title: ' 春季禮物 ', body: ' 收下吧 ', items: ['furniture.warm-igloo', 'effect.snow-fall'] };
  const cases = [
    [{ title: '  ' }, '標題不能是空的'],
    [{ body: '' }, '內文不能是空的'],
    [{ items: [] }, '至少勾一件附件家具'],
    [{ from: '' }, '寄送開始、結束都要填'],
    [{ to: '2026-03-08 13:00' }, '寄送開始、結束都要填'],
    [{ to: '2026-03-01T13:00' }, '寄送開始要早於結束'],
    [{ expires: '2026-03-0813:00' }, '過期日的格式不對'],
    [{ expires: '2026-03-01T13:00' }, '過期日要晚於寄送開始,不然收到的人領不到'],
    [{ audience: 'accounts' }, '至少選一位收件人'],
  ];
  for (const [patch, error] of cases) assert.deepEqual(campaignBody({ ...ok, ...patch }), { error }, JSON.stringify(patch));
  assert.deepEqual(campaignBody({ ...ok, expires: '' }).body, {
    title: '春季禮物', body: '收下吧', items: ['effect.snow-fall', 'furniture.warm-igloo'], send_from: '2026-03-01T05:00:00.000Z', send_to: '2026-03-08T05:00:00.000Z',
    expires_at: null, audience: 'everyone', recipients: [],
  });
});

test('an edit keeps the stored times it did not touch, to the second', () => {
  const c = {
    id: 9, title: 't', body: 'b', items: ['furniture.warm-igloo'], audience: 'accounts', sent: 2, claimed: 1,
    recipients: [{ account_id: 'aaaa1111bbbb2222', display_name: '阿明', received: true }],
    send_from: '2026-03-01T05:00:30.250Z', send_to: '2026-03-08T05:00:00Z', expires_at: '2026-03-01T05:00:00Z',
  };
  const f = editCampaignForm(c);
  assert.equal(f.locked, true);
  // the stored expiry lies before the start, but neither was touched: sent as stored
  assert.deepEqual(campaignBody(f).body, {
    title: 't', body: 'b', items: ['furniture.warm-igloo'], send_from: '2026-03-01T05:00:30.250Z', send_to: '2026-03-08T05:00:00Z',
    expires_at: '2026-03-01T05:00:00Z', audience: 'accounts', recipients: ['aaaa1111bbbb2222'],
  });
  assert.deepEqual(campaignBody({ ...f, from: '2026-03-01T14:00' }), { error: '過期日要晚於寄送開始,不然收到的人領不到' });
  assert.equal(campaignErrorText({ code: 'campaign_sent' }), '已經寄出,不能刪');
  assert.equal(campaignErrorText({}), '沒成功,請再試一次');
});
