// One headless Chromium for a whole run of the browser tests: prints its endpoint on the first
// line, then serves until it is signalled. Each test file connects and works in a
// fresh browser context of its own (storage, viewport and clock apart), so the files share no
// state but skip a browser start and stop each.
import { chromium } from 'playwright-core';
import { BROWSER_OPTIONS } from './harness.mjs';

const server = await chromium.launchServer({ ...BROWSER_OPTIONS, host: '127.0.0.1' });
let closing = false;
const stop = async () => {
  if (closing) return;
  closing = true;
  await server.close();
  process.exit(0);
};
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
process.stdout.write(server.wsEndpoint() + '\n');
