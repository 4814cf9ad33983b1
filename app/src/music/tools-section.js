// The sidebar's rehearsal tools "練團工具": one section above the room chat with three tabs
// (伴奏機, 節拍器, 錄音), each with a small state text, shown by the player's role.
import { el, setText } from '../base/dom.js';

export const TOOLS = [['backing', '伴奏機'], ['metro', '節拍器'], ['record', '錄音']];
export const TOOL_NAMES = TOOLS.map(([name]) => name);

export const toolsSection = { root: null, nodes: {}, current: 'backing', visible: TOOL_NAMES.slice(), onLeave: {} };

/** Builds the section once around the three panes' contents ({backing, metro, record} elements). */
export function buildToolsSection(contents, { onLeave = {} } = {}) {
  if (toolsSection.root) return toolsSection.root;
  const list = el('div', { class: 'sb-tool-tabs', role: 'tablist', 'aria-label': '練團工具' });
  const panes = [];
  for (const [name, label] of TOOLS) {
    const state = el('span', { class: 'sb-tool-state', 'data-tone': 'idle' });
    const tab = el('button', {
      type: 'button', role: 'tab', id: 'sb-tab-' + name, class: 'sb-tab sb-tool-tab', 'data-tool-tab': name,
      'aria-controls': 'sb-tool-' + name, 'aria-selected': 'false', tabindex: '-1',
    }, el('span', { class: 'sb-tool-name', text: label }), state);
    const pane = el('div', { id: 'sb-tool-' + name, class: 'sb-tool-pane', role: 'tabpanel', 'aria-labelledby': 'sb-tab-' + name }, contents[name] || null);
    list.append(tab);
    panes.push(pane);
    toolsSection.nodes[name] = { tab, pane, state };
  }
  list.addEventListener('click', (event) => {
    const tab = event.target.closest('[data-tool-tab]');
    if (tab) selectTool(tab.getAttribute('data-tool-tab'));
  });
  list.addEventListener('keydown', (event) => {
    const order = toolsSection.visible;
    const i = order.indexOf(toolsSection.current);
    let next = null;
    if (event.key === 'ArrowRight') next = order[(i + 1) % order.length];
    else if (event.key === 'ArrowLeft') next = order[(i - 1 + order.length) % order.length];
    else if (event.key === 'Home') next = order[0];
    else if (event.key === 'End') next = order[order.length - 1];
    if (!next) return;
    event.preventDefault();
    selectTool(next, true);
  });
  toolsSection.onLeave = onLeave;
  toolsSection.root = el('section', { id: 'sb-tools', class: 'sb-panel sb-tools', 'aria-label': '練團工具' }, list, ...panes);
  toolsSection.list = list;
  showSelection();
  return toolsSection.root;
}

function showSelection() {
  for (const [name] of TOOLS) {
    const n = toolsSection.nodes[name];
    const on = name === toolsSection.current;
    n.tab.classList.toggle('on', on);
    n.tab.setAttribute('aria-selected', on ? 'true' : 'false');
    n.tab.setAttribute('tabindex', on ? '0' : '-1');
    n.pane.classList.toggle('sb-tool-current', on);
  }
}

/** Selects a visible tool's tab (and focuses it); leaving a tab lets its tool close what it had open. */
export function selectTool(name, focus = false) {
  if (!toolsSection.root || !toolsSection.visible.includes(name)) return false;
  if (name !== toolsSection.current) {
    const leave = toolsSection.onLeave[toolsSection.current];
    toolsSection.current = name;
    if (leave) leave();
    showSelection();
  }
  if (focus) toolsSection.nodes[name].tab.focus();
  return true;
}

/** Which tools show now; the whole section is off without any, the tab row with at most one. */
export function showTools(visible) {
  if (!toolsSection.root) return;
  const same = visible.length === toolsSection.visible.length && visible.every((v, i) => v === toolsSection.visible[i]);
  if (!same) {
    toolsSection.visible = visible.slice();
    for (const [name] of TOOLS) {
      const off = !visible.includes(name);
      toolsSection.nodes[name].tab.classList.toggle('sb-off', off);
      toolsSection.nodes[name].pane.classList.toggle('sb-off', off);
    }
    toolsSection.root.classList.toggle('sb-off', visible.length === 0);
    toolsSection.list.classList.toggle('sb-off', visible.length <= 1);
  }
  if (visible.length && !visible.includes(toolsSection.current)) selectTool(visible[0]);
}

/** The tabs' state texts: {name: {text, tone}}. */
export function showToolStates(states) {
  for (const [name] of TOOLS) {
    const s = states[name];
    if (!s) continue;
    const node = toolsSection.nodes[name].state;
    setText(node, s.text);
    if (node.getAttribute('data-tone') !== s.tone) node.setAttribute('data-tone', s.tone);
  }
}

/** The sidebar hid (the player left the room): back to the first tab, letting the current tool close what it had open. */
export function resetTools() {
  const leave = toolsSection.onLeave[toolsSection.current];
  toolsSection.current = 'backing';
  if (leave) leave('hidden');
  if (toolsSection.root) showSelection();
}

/**
 * A tool's control that may not be used now: disabled, with the reason (a text) as its tooltip;
 * `true` disables without a reason; none enables it with its idle tip. One tooltip at a time: a
 * usable control shows the sidebar's tip, a disabled one (which hears no pointer) the native one.
 */
export function lockControl(button, reason) {
  const locked = !!reason;
  if (button.disabled !== locked) button.disabled = locked;
  const tip = typeof reason === 'string' ? reason : locked ? '' : button.dataset.tipIdle || '';
  const native = locked ? tip : '';
  if (button.title !== native) button.title = native;
  const shared = locked ? '' : tip;
  if ((button.dataset.tip || '') !== shared) {
    if (shared) button.dataset.tip = shared;
    else delete button.dataset.tip;
  }
}
