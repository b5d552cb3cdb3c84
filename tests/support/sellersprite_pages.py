"""The keyword-miner and keyword-reverse pages of the fake SellerSprite site.

Importing this module registers them, with the JSON endpoints the collector
captures, into the site's page registry. Each page carries its query form
(site and period drop-downs, the keyword or ASIN box, the query button;
phrase-count radios on the keyword miner), fetches its endpoints, renders
the keyword table with a trend icon per row and opens a trend drawer with
five tabs. A test turns the knobs of `knobs(site)`; delays, busy polling,
the captcha and the login come from the site's own state.
"""

import json
from dataclasses import dataclass, field

from support.sellersprite_site import MINER_PATH, REVERSE_PATH, Response, page

SITE_LABELS = ["美国站", "日本站", "英国站", "德国站", "法国站", "意大利站", "西班牙站", "加拿大站",
               "墨西哥站", "印度站", "巴西站", "澳洲站", "阿联酋"]
PERIOD_LABELS = ["最近7天", "最近30天", "最近90天"]
TREND_TABS = [("search", "搜索趋势"), ("google", "Google Trends"), ("aba", "ABA集中度"),
              ("ppc", "PPC竞价"), ("market", "市场分析")]

MINING_ITEMS = [{"keyword": "wireless earbuds", "searches": 12345}, {"keywords": "bt headset", "searches": 9000},
                {"keyword": "", "searches": 800}, "x", {"keyword": 5, "searches": 70}]
REVERSE_ITEMS = [{"keyword": "usb c cable", "searches": 5000}, {"keyword": "charger cord", "searches": 4000}]

# JSON endpoints of the query, by page; the frequency address must not contain
# "keyword", the address keyword of the keyword table.
MINER_ENDPOINTS = ["/api/v3/words/frequency", "/api/v3/keyword/list"]
REVERSE_ENDPOINTS = ["/api/v3/relation/ta/monthly", "/api/v3/relation/stat-keywords",
                     "/api/v3/relation/reversing", "/api/v3/high-frequency-words-new"]

_STYLE = """
body { font-family: sans-serif; }
.el-input-group { display: flex; gap: 4px; margin: 8px 0; }
.el-input-group__prepend { display: flex; gap: 4px; }
.el-select .el-input input { width: 90px; cursor: pointer; }
.el-select-dropdown { position: absolute; z-index: 10; background: #fff; border: 1px solid #888;
  list-style: none; margin: 0; padding: 2px; }
.el-select-dropdown__item { padding: 2px 6px; cursor: pointer; }
.icon-historical-trend { display: inline-block; width: 14px; height: 14px; background: #36c; cursor: pointer; }
#search-anlysis-drawer-echarts-trends { position: fixed; top: 0; right: 0; width: 420px; height: 300px;
  background: #fff; border: 1px solid #333; z-index: 20; }
.el-tabs__item { display: inline-block; padding: 2px 6px; cursor: pointer; }
.close-btn { cursor: pointer; float: right; }
"""

_SCRIPT = """
const chosen = {site: document.querySelector('.site-select input').value,
                period: document.querySelector('.date-select input').value};
function dropdown(trigger, list, key) {
  trigger.addEventListener('click', () => {
    document.querySelectorAll('.el-select-dropdown').forEach(d => d.style.display = 'none');
    const box = trigger.getBoundingClientRect();
    list.style.left = box.left + 'px'; list.style.top = (box.bottom + window.scrollY) + 'px';
    list.style.display = 'block';
  });
  list.querySelectorAll('.el-select-dropdown__item').forEach(item => item.addEventListener('click', () => {
    chosen[key] = item.textContent; trigger.querySelector('input').value = item.textContent;
    list.style.display = 'none';
  }));
}
dropdown(document.querySelector('.site-select .el-input'), document.getElementById('site-list'), 'site');
dropdown(document.querySelector('.date-select .el-input'), document.getElementById('period-list'), 'period');
function params(extra) {
  const p = new URLSearchParams({site: chosen.site, period: chosen.period});
  for (const [k, v] of Object.entries(extra || {})) p.set(k, v);
  return p.toString();
}
function phrase() {
  const radio = document.querySelector('.el-radio input:checked');
  if (!radio) return '';
  return radio.value === 'custom' ? 'custom:' + document.querySelector('.el-input-number input').value : radio.value;
}
// Every answer is read to its end, as the site's own scripts do.
function load(url) { return fetch(url).then(r => r.text()).catch(() => {}); }
async function getJson(url) {
  const answer = await fetch(url);
  try { return await answer.json(); } catch (e) { return null; }
}
function render(items) {
  const table = document.getElementById('keyword-table');
  table.innerHTML = '';
  (items || []).forEach((item, i) => {
    const word = typeof item === 'object' && item !== null ? (item.keyword || item.keywords || '') : String(item);
    const row = document.createElement('tr');
    // One block per line, as the site's cells render: rank, badge, keyword, searches.
    const lines = document.createElement('td');
    for (const text of [String(i + 1), 'AC', String(word), (item && item.searches) ? item.searches.toLocaleString('en-US') : '0']) {
      const line = document.createElement('div'); line.textContent = text; lines.appendChild(line);
    }
    row.appendChild(lines);
    const cell = document.createElement('td');
    const icon = document.createElement('i'); icon.className = 'icon-historical-trend';
    icon.addEventListener('click', () => openDrawer(String(word)));
    cell.appendChild(icon); row.appendChild(cell); table.appendChild(row);
  });
}
const drawer = document.getElementById('search-anlysis-drawer-echarts-trends');
let drawerKeyword = '';
function openDrawer(word) {
  drawerKeyword = word; drawer.style.display = 'block';
  drawer.querySelector('.chart').textContent = 'open ' + word;
  load('/api/v3/trend/open?' + new URLSearchParams({kw: word}));
}
drawer.querySelectorAll('.el-tabs__item').forEach(tab => tab.addEventListener('click', () => {
  const key = tab.dataset.key;
  drawer.querySelector('.chart').textContent = tab.textContent + ' ' + drawerKeyword;
  load('/api/v3/trend/' + key + '?' + new URLSearchParams({kw: drawerKeyword}));
  for (const extra of (window.TREND_EXTRAS[key] || [])) load(extra);
}));
drawer.querySelector('.close-btn').addEventListener('click', () => { drawer.style.display = 'none'; });
"""

_MINER_SCRIPT = """
async function frequency() { await getJson('/api/v3/words/frequency?' + params({phrase: phrase()})); }
document.querySelector('button.query').addEventListener('click', async () => {
  const kw = document.querySelector("input[placeholder*='输入关键词']").value;
  frequency();
  const data = await getJson('/api/v3/keyword/list?' + params({kw}));
  render(data && data.data && data.data.items);
});
document.querySelectorAll('.el-radio input').forEach(r => r.addEventListener('change', frequency));
document.querySelector('.el-input-number input').addEventListener('input', frequency);
"""

_REVERSE_SCRIPT = """
document.querySelector('button.query').addEventListener('click', async () => {
  const asin = document.querySelector("input[placeholder*='ASIN']").value;
  for (const path of ['/api/v3/relation/ta/monthly', '/api/v3/relation/stat-keywords', '/api/v3/high-frequency-words-new'])
    getJson(path + '?' + params({asin}));
  const data = await getJson('/api/v3/relation/reversing?' + params({asin}));
  render(data && data.data && data.data.items);
});
"""


def _prepend_group(box_placeholder: str) -> str:
    sites = "".join(f'<li class="el-select-dropdown__item">{label}</li>' for label in SITE_LABELS)
    periods = "".join(f'<li class="el-select-dropdown__item">{label}</li>' for label in PERIOD_LABELS)
    return f"""
<div class="el-input-group">
  <div class="el-input-group__prepend">
    <div class="el-select site-select"><div class="el-input"><input readonly value="美国站"></div></div>
    <div class="el-select date-select"><div class="el-input"><input readonly value="最近7天"></div></div>
  </div>
  <input placeholder="{box_placeholder}">
  <button class="query">立即查询</button>
</div>
<ul class="el-select-dropdown" id="site-list" style="display:none">{sites}</ul>
<ul class="el-select-dropdown" id="period-list" style="display:none">{periods}</ul>"""


def _drawer() -> str:
    tabs = "".join(f'<div class="el-tabs__item" data-key="{key}">{label}</div>' for key, label in TREND_TABS)
    return f"""
<div id="search-anlysis-drawer-echarts-trends" style="display:none">
  <span class="close-btn">×</span><div class="el-tabs">{tabs}</div><div class="chart"></div>
</div>"""


def _page(body: str, script: str, extras: dict) -> str:
    return f"""<style>{_STYLE}</style>
{body}
<table><tbody id="keyword-table"></tbody></table>
{_drawer()}
<script>window.TREND_EXTRAS = {json.dumps(extras)};</script>
<script>{_SCRIPT}{script}</script>"""


def keyword_miner_body(extras: dict | None = None) -> str:
    panel = """
<div class="frequency-panel">
  <label class="el-radio"><input type="radio" name="phrase" value="1">一个词</label>
  <label class="el-radio"><input type="radio" name="phrase" value="2">两个词</label>
  <label class="el-radio"><input type="radio" name="phrase" value="custom">自定义</label>
  <div class="el-input-number"><input></div>
</div>"""
    return _page(_prepend_group("请输入关键词") + panel, _MINER_SCRIPT, extras or {})


def keyword_reverse_body(extras: dict | None = None) -> str:
    return _page(_prepend_group("请输入ASIN或产品链接"), _REVERSE_SCRIPT, extras or {})


@dataclass
class Knobs:
    """What a test turns: `omit` (endpoint paths answered with an empty JSON
    object), the table items of both pages, and `other_host`, the host of the
    extra responses of the Google Trends tab."""

    omit: set = field(default_factory=set)
    mining_items: list = field(default_factory=lambda: list(MINING_ITEMS))
    reverse_items: list = field(default_factory=lambda: list(REVERSE_ITEMS))
    other_host: str = ""

    def extras(self) -> dict:
        if not self.other_host:
            return {}
        # Two responses of another host: one names the site's domain in its
        # address, the other does not.
        return {"google": [f"http://{self.other_host}/x.json",
                           f"http://{self.other_host}/x.json?from=sellersprite.com"]}


def knobs(site) -> Knobs:
    if not hasattr(site, "collector_knobs"):
        site.collector_knobs = Knobs()
    return site.collector_knobs


def last(query: dict) -> dict:
    """A request's query with the last value of each name."""
    return {name: values[-1] for name, values in query.items()}


@page("GET", MINER_PATH)
def keyword_miner(site, request):
    return site.layout(request, keyword_miner_body(knobs(site).extras()), "关键词挖掘")


@page("GET", REVERSE_PATH)
def keyword_reverse(site, request):
    return site.layout(request, keyword_reverse_body(knobs(site).extras()), "关键词反查")


def _query_payload(site, request):
    if request.path in knobs(site).omit:
        return Response.json({})
    if request.path == "/api/v3/keyword/list":
        items = knobs(site).mining_items
    elif request.path == "/api/v3/relation/reversing":
        items = knobs(site).reverse_items
    else:
        items = [{"word": "earbuds", "count": 3}]
    return Response.json({"code": 0, "data": {"items": items}, "query": last(request.query)})


for _path in MINER_ENDPOINTS + REVERSE_ENDPOINTS:
    page("GET", _path)(_query_payload)


def _trend(key):
    def answer(site, request):
        if key == "aba":  # a page, not JSON
            return Response(body="<html><body>aba</body></html>")
        status = 500 if key == "ppc" else 200  # the site's own JSON error answer
        return Response.json({"code": 0 if status == 200 else 500, "tab": key, "kw": last(request.query).get("kw")},
                             status=status)
    return answer


for _key in ["open"] + [key for key, _ in TREND_TABS]:
    page("GET", f"/api/v3/trend/{_key}")(_trend(_key))


@page("GET", "/x.json")
def other_host_json(site, request):
    return Response.json({"other": True, "query": last(request.query)},
                         headers=[("Access-Control-Allow-Origin", "*")])
