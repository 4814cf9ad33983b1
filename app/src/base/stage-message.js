// The stage message box's text; the frame loop draws it, any module may set it.
import { frame } from './frame.js';

export const stageMessage = { text: null, listeners: [] };

export function showMessage(text) {
  stageMessage.text = text == null ? null : String(text);
  for (const fn of stageMessage.listeners) fn(stageMessage.text);
  frame.request();
}

export function dismissMessage() {
  showMessage(null);
}
