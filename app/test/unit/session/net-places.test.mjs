// The place line's region names: which geo field each country is looked up by, trimming, and
// that only the tables' own names count.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { regionNameOf, regionNames } from '../../../src/session/region-names.js';
import { placeLine } from '../../../src/session/net-grades.js';

test('region names: Taiwan and Hong Kong by city, else region; Japan by region only', () => {
  const cases = [
    [{ country: 'TW', city: 'Banqiao District' }, '新北'],
    [{ country: 'TW', city: 'Taipei City', region: 'Taichung' }, '台北'],
    [{ country: 'TW', city: 'Nowhere', region: 'Taichung City' }, '台中'],
    [{ country: 'TW', city: '  Hsinchu County ' }, '新竹縣'],
    [{ country: 'TW', city: 'Hsinchu' }, '新竹市'],
    [{ country: 'TW', city: 'Chiayi County' }, '嘉義縣'],
    [{ country: 'TW', city: 'Chiayi' }, '嘉義市'],
    [{ country: 'TW', city: 'Long’anpo' }, '台北'],
    [{ country: 'TW', city: 'Da’anliao' }, '新北'],
    [{ country: 'TW', city: 'Lücuo' }, '桃園'],
    [{ country: 'TW', city: 'Fuxing' }, '彰化'],
    [{ country: 'TW', city: 'Fuxing District' }, '桃園'],
    [{ country: 'TW', city: 'Zhongshan (Dajia)' }, '台北'],
    [{ country: 'TW', city: 'Sanmin (Zhengxing)' }, '高雄'],
    [{ country: 'TW', city: 'Magong' }, '澎湖'],
    [{ country: 'TW', city: 'Jieshoucun' }, '連江'],
    [{ country: 'TW', city: 'Xikou Village' }, '金門'],
    [{ country: 'TW', city: 'Luodong' }, '宜蘭'],
    [{ country: 'TW', city: 'Keelung City' }, '基隆'],
    [{ country: 'TW', city: 'taipei' }, null],
    [{ country: 'HK', city: 'Somewhere', region: 'Kwai Tsing District' }, '葵青'],
    [{ country: 'HK', city: 'Sham Shui Po' }, '深水埗'],
    [{ country: 'HK', region: 'Central and Western District' }, '中西區'],
    [{ country: 'HK', region: 'Central' }, null],
    [{ country: 'JP', region: 'Ōsaka' }, '大阪'],
    [{ country: 'JP', region: 'Osaka' }, '大阪'],
    [{ country: 'JP', region: 'Hyōgo' }, '兵庫'],
    [{ country: 'JP', city: 'Tokyo' }, null],
    [{ country: 'JP', city: 'Tokyo', region: 'Okinawa' }, '沖繩'],
    [{ country: 'KR', city: 'Taipei' }, null],
    [{ country: 'TW', city: 'constructor', region: 'toString' }, null],
    [{ country: 'TW', city: 42, region: 'Yilan' }, '宜蘭'],
  ];
  for (const [geo, want] of cases) assert.equal(regionNameOf(geo), want, JSON.stringify(geo));
  assert.equal(regionNameOf(null), null);
});

test('region tables hold every name: 224 in Taiwan, 18 districts twice in Hong Kong, 48 in Japan', () => {
  const counties = new Set(Object.values(regionNames.TW.table));
  assert.equal(Object.keys(regionNames.TW.table).length, 224);
  assert.equal(counties.size, 22);
  assert.equal(Object.keys(regionNames.HK.table).length, 36);
  for (const [name, zh] of Object.entries(regionNames.HK.table)) if (!name.endsWith(' District')) assert.equal(regionNames.HK.table[name + ' District'], zh);
  assert.equal(Object.keys(regionNames.JP.table).length, 48);
});

test('place line: the region follows the country with "(參考)"; no region, no mark', () => {
  assert.equal(placeLine('wired', { country: 'TW', city: 'Banqiao District', asn: 3462, isp: 'x' }), '有線 · 台灣 新北(參考) · 中華電信');
  assert.equal(placeLine('wifi', { country: 'JP', region: 'Ōsaka', asn: 2516 }), 'Wi-Fi · 日本 大阪(參考) · KDDI');
  assert.equal(placeLine(undefined, { country: 'HK', city: 'Atlantis', region: 'Kwai Tsing District', isp: ' HKBN ' }), '香港 葵青(參考) · HKBN');
  assert.equal(placeLine('mobile', { country: 'DE', region: 'Bayern', asn: 3320, isp: 'Telekom' }), '行動網路 · DE · Telekom');
  assert.equal(placeLine('hotspot', { country: 'TW', city: 'Nowhere' }), '熱點 · 台灣');
});
