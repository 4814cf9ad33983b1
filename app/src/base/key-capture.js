// One registry decides which page module hears a key first.
export const KEY_CAPTURE_ORDER = ['banned', 'device', 'chat', 'lobby-users', 'help', 'tour', 'hall', 'update'];

const lists = new Map();

export function onCaptureKey(module, eventType, handler, target = globalThis) {
  const position = KEY_CAPTURE_ORDER.indexOf(module);
  if (position < 0) throw new Error('onCaptureKey:' + module + ' 不在 KEY_CAPTURE_ORDER(key-capture)');
  let list = lists.get(eventType);
  if (!list) {
    list = [];
    lists.set(eventType, list);
    target.addEventListener(eventType, (event) => dispatchCaptured(list, event), true);
  }
  let i = list.length;
  while (i > 0 && list[i - 1].position > position) i -= 1;
  list.splice(i, 0, { position, handler });
}

export function dispatchCaptured(list, event) {
  let stopped = false;
  const own = event.stopImmediatePropagation;
  event.stopImmediatePropagation = function stopImmediatePropagation() {
    stopped = true;
    return own.call(event);
  };
  try {
    for (const entry of list.slice()) {
      try {
        entry.handler(event);
      } catch (error) {
        setTimeout(() => { throw error; }, 0);
      }
      if (stopped) break;
    }
  } finally {
    delete event.stopImmediatePropagation;
    if (event.stopImmediatePropagation !== own) event.stopImmediatePropagation = own;
  }
}
