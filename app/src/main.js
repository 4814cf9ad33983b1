// Entry of the page bundle: the page record and the installs, in a fixed order. The order is the
// order in which each frame's update phase runs them (the badge pump, the HUD with the room
// tours right after it, the hall, the music stand, the notice stack and the features that raise
// notices, then the room's duties), and the order of the state listeners.
import { frame } from './base/frame.js';
import { engineBridge } from './engine/engine-bridge.js';
import { pageStore } from './engine/page-state.js';
import { startAccountTimers } from './engine/account-flags.js';
import * as badges from './engine/badges.js';
import { overlays } from './stage/overlays.js';
import { actions } from './stage/actions.js';
import { installStage } from './stage/stage-input.js';
import { installNotices } from './stage/notices.js';
import { installSession } from './session/room-session.js';
import * as setup from './setup/index.js';
import * as hall from './hall/index.js';
import * as music from './music/index.js';
import * as people from './people/index.js';
import * as mail from './mail/index.js';
import * as room from './room/index.js';
import { installStartup, startPage } from './startup.js';

/** What every install gets: the engine bridge, the state record, the frame loop, the overlays, the actions. */
const page = { bridge: engineBridge, state: pageStore, frame, overlays, actions };

startAccountTimers();
badges.installBadges(page);
installStage(page);
setup.install(page);
room.installTours(page);
hall.install(page);
music.install(page);
installNotices(page);
people.install(page);
mail.install(page);
installSession(page);
room.install(page);
installStartup(page);
frame.start();

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', startPage);
else startPage();
