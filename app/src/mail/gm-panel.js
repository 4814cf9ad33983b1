// What the two GM panels (announcements, gift campaigns) share: loading their list with a
// sequence number so an older answer never wins, saving their form, and their place under
// the hall's top bar.
import { setHidden, setAttr, changed } from '../base/dom.js';
import { engineBridge } from '../engine/engine-bridge.js';

/**
 * Loads `panel[key]` from GET `path` (the reply's `key` list). `panel`: {seq, loading, fresh,
 * error, view, [key]}; `bump` marks it for a redraw (only while the list shows).
 */
export async function loadGmList(panel, path, key, errorText, bump) {
  if (!engineBridge.native) {
    panel[key] = [];
    panel.fresh = true;
    bump();
    return;
  }
  const seq = ++panel.seq;
  panel.loading = true;
  panel.fresh = false;
  try {
    const reply = await engineBridge.apiCall('GET', path);
    if (seq !== panel.seq) return;
    panel[key] = reply && Array.isArray(reply[key]) ? reply[key] : [];
    panel.fresh = true;
  } catch (error) {
    if (seq === panel.seq) panel.error = errorText(error);
  } finally {
    if (seq === panel.seq) panel.loading = false;
    if (panel.view === 'list') bump();
  }
}

/**
 * Saves `panel.form` after `check(form)` ({body} or {error}): POST `path` for a new record, PUT
 * `path/{id}` for an edit; success goes back to the list and reloads it.
 */
export async function saveGmForm(panel, { check, path, errorText, load, bump }) {
  const f = panel.form;
  if (!f || f.saving) return;
  const checked = check(f);
  if (checked.error) {
    f.error = checked.error;
    bump();
    return;
  }
  f.saving = true;
  f.error = '';
  bump();
  try {
    if (f.id == null) await engineBridge.apiCall('POST', path, { body: checked.body });
    else await engineBridge.apiCall('PUT', path + '/{id}', { params: { id: f.id }, body: checked.body });
    if (panel.form === f) {
      panel.view = 'list';
      panel.form = null;
    }
    load();
  } catch (error) {
    f.error = errorText(error);
  } finally {
    f.saving = false;
    bump();
  }
}

/**
 * Places a GM panel 6 px under the hall's top bar, its left edge at its tab's, kept between 8 px
 * and 440 px from the window's edges; `holder.place` keeps what it was placed by (nothing moves
 * while that holds).
 */
export function placeGmPanel(holder, panel, tab, top) {
  const bottom = top ? top.getBoundingClientRect().bottom : 0;
  const tabLeft = tab ? tab.getBoundingClientRect().left : 8;
  if (!changed(holder, 'place', [window.innerWidth, bottom, tabLeft])) return;
  panel.style.top = Math.round(bottom + 6) + 'px';
  panel.style.left = Math.round(Math.max(8, Math.min(tabLeft, window.innerWidth - 440))) + 'px';
}

/** Closes a GM panel; the focus goes back to its tab when it was inside. */
export function closeGmPanel(panel, tab) {
  const inside = panel.el && panel.el.contains(document.activeElement);
  Object.assign(panel, { open: false, form: null, confirmDelete: null });
  panel.rev += 1;
  if (panel.el) panel.el.hidden = true;
  if (inside && tab) tab.focus();
}

/** A GM panel's tab: shown only to a GM, marked while its panel is open. */
export function updateGmTab(tab, gm, open) {
  if (!tab) return;
  setHidden(tab, !gm);
  tab.classList.toggle('on', open);
  setAttr(tab, 'aria-expanded', String(open));
}
