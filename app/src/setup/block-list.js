// The block list panel: the blocked accounts by name, five a page, and lifting a block.
import { registerPanel, openPanel, drawPanelButton, drawLcdBox } from '../stage/device.js';
import { removeBlocked } from '../engine/page-state.js';
import { engineBridge, messageOf, engineCommand } from '../engine/engine-bridge.js';
import { showMessage } from '../base/stage-message.js';
import { blockedAccounts, accountMode } from '../engine/selectors.js';

export const BLOCKS_PER_PAGE = 5;
export const blockListView = { page: 0, names: {}, gen: 0 };

const blockedIds = () => {
  return blockedAccounts().filter((id) => typeof id === 'string');
};

function loadNames() {
  blockListView.names = {};
  const gen = ++blockListView.gen;
  if (!engineBridge.native || !accountMode()) return;
  engineBridge.apiCall('GET', '/v1/me/blocks').then((reply) => {
    if (gen !== blockListView.gen) return;
    const names = {};
    for (const a of (reply && Array.isArray(reply.accounts) ? reply.accounts : [])) {
      if (a && typeof a.account_id === 'string' && typeof a.display_name === 'string') names[a.account_id] = a.display_name;
    }
    blockListView.names = names;
  }, () => {});
}

function unblock(id) {
  engineCommand('block.set', { account_id: id, blocked: false }).then(() => removeBlocked(id),
    (error) => showMessage(messageOf(error, '解除封鎖沒有成功,再試一次')));
}

function press(d, id, x, y, w, h, label, onPress) {
  drawPanelButton(d.ctx, x, y, w, h, false, '#2f9e5a', '#3a3f4b');
  d.text(label, x + w / 2, y + h - 4, { color: '#e6e8ec' });
  d.press({ id, x, y, w, h, onPress });
}

function draw(d) {
  const ids = blockedIds();
  const pages = Math.max(1, Math.ceil(ids.length / BLOCKS_PER_PAGE));
  blockListView.page = Math.min(Math.max(0, blockListView.page), pages - 1);
  if (!ids.length) {
    drawLcdBox(d.ctx, 40, 60, 176, 30);
    d.text('沒有封鎖任何人', 128, 79, { color: '#1d2b1d' });
  }
  ids.slice(blockListView.page * BLOCKS_PER_PAGE, (blockListView.page + 1) * BLOCKS_PER_PAGE).forEach((id, i) => {
    const y = 30 + 20 * i;
    drawLcdBox(d.ctx, 14, y, 160, 16);
    const name = blockListView.names[id];
    d.text(name === undefined ? '讀取中…' : name, 22, y + 12, { align: 'left', maxW: 146, color: '#1d2b1d' });
    press(d, 'unblock:' + id, 180, y, 62, 16, '解除', () => unblock(id));
  });
  if (pages > 1) {
    const turn = (step) => () => { blockListView.page = (((blockListView.page + step) % pages) + pages) % pages; };
    press(d, 'blocked-prev', 14, 140, 40, 14, '◀', turn(-1));
    press(d, 'blocked-next', 60, 140, 40, 14, '▶', turn(1));
    d.text(blockListView.page + 1 + ' / ' + pages, 128, 150, { color: '#9aa0ad' });
  }
  press(d, 'back-setup', 186, 140, 56, 14, '返回', () => openPanel('setup'));
}

export function installBlockList() {
  registerPanel('blocked', {
    title: '黑名單列表',
    subtitle: () => (blockedIds().length ? blockedIds().length + ' 人' : ''),
    hint: '封鎖的人你聽不到、看不到;對方不會知道 · Esc 關閉',
    initialFocus: () => 'back-setup',
    onOpen: loadNames,
    draw,
  });
}
