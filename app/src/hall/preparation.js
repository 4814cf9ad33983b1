// The room preparation's markup while "room.open" runs: the drawn scene, the step list, the
// bar, the estimate and the invite block.
import { el, setText, changed } from '../base/dom.js';
import { preparationProgress } from './preparation-plan.js';
import { createPreparationScene } from './preparation-scene.js';

/**
 * The scene's markup: canvas, steps, bar, estimate and the invite block; `onCopy`, `onCancel` hooks.
 * With `picture` ({themeId, layout, look, sound, catalog}) the canvas draws the scene.
 */
export function preparationHtml({ isPublic, name, code, onCopy, onCancel }, stages, picture = null) {
  const steps = el('ol', { class: 'vt-steps' }, ...stages.map((s) => el('li', { class: 'vt-step', text: s.label })));
  const fill = el('div', { class: 'vt-bar-fill' });
  const eta = el('div', { class: 'vt-eta' });
  const copy = el('button', { type: 'button', class: 'vt-copy', text: '複製' });
  copy.addEventListener('click', () => onCopy && onCopy(copy));
  const invite = isPublic
    ? el('div', { class: 'vt-invite' }, el('span', { class: 'vt-invite-label', text: '公開房' }), el('span', { class: 'vt-invite-name', text: name }),
      el('div', { class: 'vt-invite-hint' }, el('div', { text: '不用邀請碼，練團室好了之後' }), el('div', { text: '團員在練團街就找得到這間，先叫他們上線吧' })))
    : el('div', { class: 'vt-invite' }, el('span', { class: 'vt-invite-label', text: '邀請碼' }), el('span', { class: 'vt-invite-code', text: code || '' }), copy,
      el('div', { class: 'vt-invite-hint' }, el('div', { text: '先把邀請碼丟給團員，' }), el('div', { text: '練團室好了大家一起進' })));
  const canvas = el('canvas', { class: 'vt-scene', width: '512', height: '320' });
  const scene = picture ? createPreparationScene({ ...picture, canvas, isPublic, stages }) : null;
  const root = el('div', { class: 'vt-prep' }, canvas, steps,
    el('div', { class: 'vt-bar' }, fill), eta, invite,
    el('div', { class: 'hd-foot' }, el('button', { type: 'button', class: 'vt-cancel', text: '取消開房', onclick: () => onCancel && onCancel() })));
  const shown = { key: null };
  root.draw = (t) => {
    const p = scene ? scene.draw(t) : preparationProgress(stages, t);
    if (!changed(shown, 'key', [p.index, Math.round(p.progress * 100), p.eta])) return p;
    [...steps.children].forEach((li, i) => {
      li.classList.toggle('done', i < p.index);
      li.classList.toggle('now', i === p.index);
    });
    fill.style.width = Math.round(p.progress * 100) + '%';
    setText(eta, p.eta);
    return p;
  };
  return root;
}
