// The desktop shell's page interface. The shell defines this one global before any
// page script runs:
//
//   window.__VANTRELO_SHELL__ = {
//     invoke(command, args) -> Promise   // run a shell command with named arguments
//     listen(event, listener) -> Promise // subscribe; listener(payload) per event,
//                                        // settles once the subscription stands
//   }
//
// "vt" events carry the engine message's JSON text as their payload.
export const SHELL_GLOBAL = '__VANTRELO_SHELL__';

export function shellInterface(win = globalThis) {
  const shell = win && win[SHELL_GLOBAL];
  if (!shell || typeof shell.invoke !== 'function' || typeof shell.listen !== 'function') return null;
  return shell;
}
