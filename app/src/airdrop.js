// AirDrop borrows the Wi-Fi radio every half second on a Mac, which shows up as drop-outs.
// The shell reads the setting; the page only asks now and then and only on wireless.
import { engineBridge } from './engine-bridge.js';

export const airdropAdvice = '到系統設定 → 一般 → AirDrop 與接續互通，設成「均不允許」';
const WIRELESS = ['wifi', 'hotspot', 'mobile'];

// mode: the last text the shell gave (null: none or a failed reading); platform from app_info.
export const airdropState = { mode: null, at: -Infinity, reading: false, platform: '' };

export const onWireless = (net) => WIRELESS.includes(net);

/** AirDrop is in the way: a Mac on wireless whose AirDrop setting is anything but "Off". */
export function airdropInTheWay(platform, net, mode) {
  return platform === 'macos' && onWireless(net) && typeof mode === 'string' && mode !== 'Off';
}

/** Asks the shell for the setting unless a reading runs or the last one is under `minGapMs` old. */
export function readAirdropMode(minGapMs, now = performance.now()) {
  if (airdropState.reading || !engineBridge.native || now - airdropState.at < minGapMs) return;
  airdropState.reading = true;
  airdropState.at = now;
  Promise.resolve().then(() => engineBridge.airdropMode()).then(
    (mode) => { airdropState.mode = typeof mode === 'string' ? mode : null; },
    () => { airdropState.mode = null; },
  ).finally(() => { airdropState.reading = false; });
}
