// The mixer head's tools: the sound-engineer picker, "離開音控席", the solo rotation's entry
// and a GM's "看成"; shown by the room layout of the player's role.
import { setHidden } from '../base/dom.js';
import { setLocked } from '../engine/page-state.js';
import { roleContext, roomLayouts, layoutKeyOf, leaveFohSeat, viewAsControl, previewLockText } from '../session/room-roles.js';
import { headTools, mixer } from './mixer.js';
import { pickerBox, updatePicker } from './live.js';
import { soloEntry, updateSolo } from './solo.js';

let controls = null;

function build(tools) {
  const leaveFoh = document.createElement('button');
  leaveFoh.type = 'button';
  leaveFoh.className = 'mix-leave-foh';
  leaveFoh.dataset.head = 'leave-foh';
  leaveFoh.textContent = '離開音控席';
  leaveFoh.addEventListener('click', () => leaveFohSeat());
  const picker = pickerBox();
  tools.append(picker, leaveFoh, soloEntry());
  return { picker, leaveFoh, viewAs: viewAsControl(tools) };
}

/** After every frame of the room page: builds the tools into the mixer head once, then shows them by role. */
export function updateHeadTools(role = roleContext()) {
  const tools = headTools();
  if (!tools) return;
  if (!controls) controls = build(tools);
  const head = roomLayouts[layoutKeyOf(role)].head.show;
  updatePicker(controls.picker, role, head.includes('picker'));
  setHidden(controls.leaveFoh, !head.includes('leave-foh'));
  setLocked(controls.leaveFoh, role.preview ? previewLockText : null);
  controls.viewAs.update();
  updateSolo(role, head.includes('solo'), mixer.layout ? mixer.layout.stripTop : null);
}
