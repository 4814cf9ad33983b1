// Three actions a player takes against another account (offered by the user card):
// block it, report it to support by e-mail, and remove a member from the player's room.
// Each answers through the stage message box.
import { pageState, addBlocked, roomCode, snap } from '../engine/page-state.js';
import { engineBridge, messageOf, engineCommand } from '../engine/engine-bridge.js';
import { audienceModeFlag } from '../engine/account-flags.js';
import { showMessage } from '../base/stage-message.js';
import { pageSettings } from '../engine/page-config.js';


// Filled by the page: how a mail link is handed to the system (the shell opens mail links).
export const actionHost = {
  openMail: (url) => { window.location.href = url; },
  now: () => new Date(),
};


/** Blocks an account: the message at once, then the engine; resolves whether it was stored. */
export async function blockMember(accountId, name) {
  const s = snap();
  const extra = (s.room_state && s.room_state.live) || audienceModeFlag() ? '公開直播時對方仍聽得到。' : '';
  showMessage('已封鎖 ' + name + ':你不會再聽到、看到他。' + extra + '要解除:按「錄音介面設定」→「黑名單列表」。');
  try {
    await engineCommand('block.set', { account_id: accountId, blocked: true });
    addBlocked(accountId);
    return true;
  } catch (error) {
    showMessage(messageOf(error, '封鎖沒有成功,等一下再試。'));
    return false;
  }
}

const two = (n) => String(n).padStart(2, '0');

/**
 * The report mail for {name, id, account, inRoom}: {subject, body}. `date` is now and
 * `zoneOffset` the zone's offset in minutes as Date#getTimezoneOffset gives it.
 */
export function reportMail({ name, id, account, inRoom }, { date, zoneOffset, code, reporter }) {
  const local = new Date(date.getTime() - zoneOffset * 60000);
  const time = local.getUTCFullYear() + '-' + two(local.getUTCMonth() + 1) + '-' + two(local.getUTCDate())
    + ' ' + two(local.getUTCHours()) + ':' + two(local.getUTCMinutes());
  const offset = -zoneOffset / 60;
  const hasId = id !== undefined && id !== null && id !== '';
  const who = name || (hasId ? '編號 ' + id : '(沒有名字)');
  const subject = 'Vantrelo 檢舉:' + who + (inRoom ? '(邀請碼 ' + code + ')' : '');
  const lines = ['時間:' + time + '(UTC' + (offset >= 0 ? '+' : '') + offset + ')'];
  if (inRoom) lines.push('邀請碼:' + code);
  lines.push('被檢舉的人:' + (name || '(沒有名字)') + '(' + (inRoom ? '編號 ' + id : '帳號 ' + (account || '不明')) + ')');
  lines.push('檢舉人:' + (reporter || ''), '', '發生了什麼事:', '', '', '(請附上聊天畫面的截圖:Vantrelo 不保存聊天內容和聲音)');
  return { subject, body: lines.join('\r\n') };
}

/** The mail link to the support address alone, with the subject and body as encoded values. */
export function reportMailUrl(mail, address = pageSettings.supportEmail) {
  return 'mailto:' + encodeURIComponent(address).replace(/%40/g, '@')
    + '?subject=' + encodeURIComponent(mail.subject) + '&body=' + encodeURIComponent(mail.body);
}

/** Opens the player's mail program with a report about the person. */
export function reportMember(person) {
  const date = actionHost.now();
  const settings = pageState.settings || {};
  const mail = reportMail(person, { date, zoneOffset: date.getTimezoneOffset(), code: roomCode(), reporter: settings.name || '' });
  actionHost.openMail(reportMailUrl(mail));
  showMessage('已打開郵件 App:寫下發生的事、附上截圖後寄出。我們會在 7 天內回覆。');
}

/** Asks the service to remove a member from the player's room; the success text waits for its answer. */
export async function removeMember(member) {
  const roomId = snap().room_id;
  if (!member || !member.account || !roomId) {
    showMessage('現在還不能請他離開,請稍後再試。');
    return false;
  }
  try {
    await engineBridge.apiCall('POST', '/v1/rooms/{id}/kicks', { params: { id: String(roomId) }, body: { account_id: String(member.account) } });
  } catch (error) {
    showMessage(messageOf(error, '沒辦法請他離開,等一下再試。'));
    return false;
  }
  showMessage('已經請 ' + (member.name || '他') + ' 離開練團室。');
  return true;
}
