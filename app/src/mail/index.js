// Mail: the inbox (letters and gifts), the GM's announcements and gift campaigns, and the
// invitations the player received. The three panels hang from the hall's tabs and open one at
// a time (overlay group "mail").
import { logAs } from '../engine/engine-bridge.js';
import { openPanelName } from '../stage/device.js';
import { inbox, openInbox, closeInbox, inboxFrame, inboxNotices, inboxRect } from './inbox.js';
import {
  announcementPanel, openAnnouncements, closeAnnouncements, announcementEscape, renderAnnouncementPanel, updateMarquee,
} from './gm-announce.js';
import { campaignPanel, openCampaigns, closeCampaigns, campaignEscape, renderCampaignPanel } from './gm-gifts.js';
import { invitations, invitationFrame } from './invitations.js';

/** Registers the mail's panels and gives them, and its notices, their turn in every frame. */
export function install(page) {
  const { overlays, frame, actions } = page;
  overlays.register('inbox', {
    kind: 'sheet', group: 'mail', open: (from = 'button') => openInbox(from), close: closeInbox, isOpen: () => inbox.open,
    onKey: () => { closeInbox(); return true; }, rect: inboxRect,
  });
  overlays.register('gm-announce', {
    kind: 'sheet', group: 'mail', open: openAnnouncements, close: closeAnnouncements, isOpen: () => announcementPanel.open,
    onKey: (event) => !event.isComposing && announcementEscape(),
  });
  overlays.register('gm-gifts', {
    kind: 'sheet', group: 'mail', open: openCampaigns, close: closeCampaigns, isOpen: () => campaignPanel.open,
    onKey: (event) => !event.isComposing && campaignEscape(),
  });
  // The panels follow the hall; the inbox stays shut under the setup panel, a hall dialog or help.
  frame.on('update', () => {
    const shown = overlays.isOpen('hall');
    inboxFrame(!shown || openPanelName() === 'setup' || !!overlays.openInGroup('hall-dialog') || overlays.isOpen('help'));
    renderCampaignPanel(shown);
    renderAnnouncementPanel(shown);
    if (updateMarquee(performance.now(), actions.hallElement('announce-bar') || null, shown)) frame.moving();
  }, logAs('大廳'));
  // Notices of the invitations and the letters, after the stack's own turn.
  frame.on('update', () => invitationFrame(), logAs('通知'));
  frame.on('update', () => inboxNotices(), logAs('通知'));
}

// For the tests' page handle (page-handle.js).
export { inbox, invitations, announcementPanel, campaignPanel };
