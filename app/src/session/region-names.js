// Place names: the service's room regions, and for the connection's place line the English
// names the geo lookup gives, mapped to the names players know (Taiwan and Hong Kong by city,
// else region; Japan by region).

// Taiwan: county -> the city and district names that belong to it.
const TAIWAN = {
  '台北': ['Taipei', 'Taipei City', 'Neihu District', 'Daan', 'Xiazhuangzi', 'Poxin', 'Gongguan', 'Long’anpo', 'Zhulunli', 'Dazhi', 'Muzha', 'Zhongshan (Dajia)', 'Xiawanzi', 'Gangqian', 'Qingque', 'Xiatayou', 'Gouzikou', 'Shanzijiao', 'Zhouzi', 'Fenjihu', 'Kanzijiao', 'Xianeibu', 'Chengzhong', 'Ximen', 'Cailiao', 'Sifenli', 'Huotankeng', 'Shehouding', 'Nangang District', 'Songshan District', 'Shilin District', 'Beitou District', 'Wenshan District', 'Datong District', 'Wanhua District'],
  '新北': ['New Taipei', 'New Taipei City', 'Banqiao District', 'Xindian District', 'Sanxia District', 'Danshui', 'Shulin District', 'Yingge District', 'Tucheng', 'Xizhi District', 'Shimen District', 'Sanzhi District', 'Jiufen', 'Sanzhong', 'Wulai District', 'Shiding District', 'Tuniugou', 'Da’anliao', 'Nanjing', 'Pinglin District', 'Erbazhang', 'Fanziyuan', 'Zhuwei', 'Dingliaokeng', 'Zhonghe District', 'Yonghe District', 'Tucheng District', 'Sanchong District', 'Xinzhuang District', 'Luzhou District', 'Taishan District', 'Linkou District', 'Bali District', 'Ruifang District', 'Gongliao District', 'Pingxi District', 'Shuangxi District', 'Jinshan District', 'Wanli District', 'Shenkeng District', 'Tamsui District'],
  '桃園': ['Taoyuan', 'Taoyuan City', 'Neili', 'Bade District', 'Daxi', 'Zhongli District', 'Longtan District', 'Yangmei District', 'Luzhu', 'Lücuo', 'Shenzhen', 'Guishan District', 'Dayuan District', 'Guanyin District', 'Xinwu District', 'Fuxing District'],
  '新竹市': ['Hsinchu', 'Hsinchu City'],
  '新竹縣': ['Hsinchu County', 'Zhubei', 'Zhudong', 'Emei', 'Hukou', 'Xinfeng', 'Xinpu'],
  '苗栗': ['Miaoli', 'Miaoli County', 'Toufen Township', 'Zhunan', 'Houlong', 'Tongxiao'],
  '台中': ['Taichung', 'Taichung City', 'Fengyuan', 'Xizhou', 'Buzi', 'Wufeng District', 'Dali', 'Xinli', 'Dinglaoxu', 'Liuchuan', 'Xialaoxu', 'Taiping District', 'Beitun District', 'Xitun District', 'Nantun District', 'Shalu District', 'Qingshui District', 'Dajia District', 'Wuri District', 'Daya District'],
  '彰化': ['Changhua', 'Changhua County', 'Chang-hua', 'Tianzhong', 'Xihu', 'Yongjing', 'Erlin', 'Yuanlin', 'Dacun', 'Xianxi', 'Zhongliao', 'Tianwei', 'Pitou', 'Beidou', 'Shetou', 'Ershui', 'Lukang', 'Fuxing', 'Yuanlin City'],
  '南投': ['Nantou', 'Nantou County', 'Nantou City', 'Puli', 'Caotun', 'Zhongxing New Village', 'Lugu', 'Zhushan', 'Jiji', 'Yuchi'],
  '雲林': ['Yunlin', 'Yunlin County', 'Douliu', 'Erlun', 'Citong', 'Linnei', 'Xiluo', 'Beigang', 'Dounan', 'Huwei', 'Taixi'],
  '嘉義市': ['Chiayi', 'Chiayi City'],
  '嘉義縣': ['Taibao', 'Xingang', 'Minxiong', 'Puzi', 'Dongshi', 'Budai', 'Chiayi County'],
  '台南': ['Tainan', 'Tainan City', 'Anping District', 'Yongkang District', 'Yujing', 'Xinying District'],
  '高雄': ['Kaohsiung', 'Kaohsiung City', 'Fongshan District', 'Sanmin (Zhengxing)', 'Zuoying District', 'Gushan District', 'Qianzhen District', 'Xiaogang District'],
  '屏東': ['Pingtung', 'Pingtung County', 'Pingtung City', 'Donggang', 'Chaozhou', 'Hengchun', 'Fangshan'],
  '台東': ['Taitung', 'Taitung County', 'Chishang', 'Guanshan'],
  '花蓮': ['Hualien', 'Hualien County', 'Hualien City', 'Xiulin', 'Fengbin'],
  '宜蘭': ['Yilan', 'Yilan County', 'Luodong'],
  '基隆': ['Keelung', 'Keelung City'],
  '澎湖': ['Penghu', 'Penghu County', 'Magong'],
  '金門': ['Kinmen', 'Kinmen County', 'Jincheng', 'Baisha', 'Xikou Village', 'Jinhu'],
  '連江': ['Lienchiang', 'Lienchiang County', 'Matsu', 'Jieshoucun'],
};

// Hong Kong's eighteen districts, each also written with " District".
const HONG_KONG = {
  'Central and Western': '中西區', 'Eastern': '東區', 'Southern': '南區', 'Wan Chai': '灣仔', 'Sham Shui Po': '深水埗', 'Kowloon City': '九龍城',
  'Kwun Tong': '觀塘', 'Wong Tai Sin': '黃大仙', 'Yau Tsim Mong': '油尖旺', 'Islands': '離島', 'Kwai Tsing': '葵青', 'North': '北區',
  'Sai Kung': '西貢', 'Sha Tin': '沙田', 'Tai Po': '大埔', 'Tsuen Wan': '荃灣', 'Tuen Mun': '屯門', 'Yuen Long': '元朗',
};

const JAPAN = {
  Hokkaido: '北海道', Aomori: '青森', Iwate: '岩手', Miyagi: '宮城', Akita: '秋田', Yamagata: '山形', Fukushima: '福島', Ibaraki: '茨城',
  Tochigi: '栃木', Gunma: '群馬', Saitama: '埼玉', Chiba: '千葉', Tokyo: '東京', Kanagawa: '神奈川', Niigata: '新潟', Toyama: '富山',
  Ishikawa: '石川', Fukui: '福井', Yamanashi: '山梨', Nagano: '長野', Gifu: '岐阜', Shizuoka: '靜岡', Aichi: '愛知', Mie: '三重',
  Shiga: '滋賀', Kyoto: '京都', Osaka: '大阪', 'Ōsaka': '大阪', 'Hyōgo': '兵庫', Nara: '奈良', Wakayama: '和歌山', Tottori: '鳥取',
  Shimane: '島根', Okayama: '岡山', Hiroshima: '廣島', Yamaguchi: '山口', Tokushima: '德島', Kagawa: '香川', Ehime: '愛媛', Kochi: '高知',
  Fukuoka: '福岡', Saga: '佐賀', Nagasaki: '長崎', Kumamoto: '熊本', Oita: '大分', Miyazaki: '宮崎', Kagoshima: '鹿兒島', Okinawa: '沖繩',
};

const byName = (groups) => {
  const table = Object.create(null);
  for (const [county, names] of Object.entries(groups)) for (const name of names) table[name] = county;
  return table;
};
const withDistrict = (table) => {
  const out = Object.create(null);
  for (const [name, zh] of Object.entries(table)) {
    out[name] = zh;
    out[name + ' District'] = zh;
  }
  return out;
};

/** The service's room regions: [id, name] in the order the open form offers them. */
export const REGIONS = [['taiwan', '台灣'], ['hongkong', '香港'], ['tokyo', '東京'], ['osaka', '大阪']];
export const regionName = (id) => (REGIONS.find(([key]) => key === id) || [null, ''])[1];

/** Per country: the lookup table and which geo fields it is keyed by, in order. */
export const regionNames = Object.freeze({
  TW: { table: byName(TAIWAN), keys: ['city', 'region'] },
  HK: { table: withDistrict(HONG_KONG), keys: ['city', 'region'] },
  JP: { table: Object.assign(Object.create(null), JAPAN), keys: ['region'] },
});

/** The region name of a geo record, or null: only the country's own table counts. */
export function regionNameOf(geo) {
  const entry = geo && regionNames[geo.country];
  if (!entry) return null;
  for (const key of entry.keys) {
    const name = typeof geo[key] === 'string' ? geo[key].trim() : '';
    if (name && Object.prototype.hasOwnProperty.call(entry.table, name)) return entry.table[name];
  }
  return null;
}
