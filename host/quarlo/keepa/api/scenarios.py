"""Stand-in host Keepa scenario table. Calls are recorded in `calls`."""

from dataclasses import dataclass

from quarlo.keepa.domain.exceptions import KeepaConfigError

SITE_DOMAIN = {"US": 1, "GB": 2, "UK": 2, "DE": 3, "FR": 4, "JP": 5, "CA": 6, "IT": 8, "ES": 9, "IN": 10,
               "MX": 11, "BR": 12}

calls: list = []


@dataclass(frozen=True)
class KeepaScenario:
    name: str
    endpoint: str
    description: str
    tokens: int = 1
    per_item: str | None = None  # the parameter whose items each cost `tokens`

    def build_params(self, *, params, site):
        calls.append(("build_params", self.name, params, site))
        out = {"domain": SITE_DOMAIN.get(str(site).upper(), 1)}
        for key, value in params.items():
            out[key] = ",".join(map(str, value)) if isinstance(value, list) else value
        return out

    def estimate_tokens(self, params):
        calls.append(("estimate_tokens", self.name, params))
        if self.per_item is None:
            return self.tokens
        value = params.get(self.per_item) or params.get(self.per_item + "s")
        count = len(value) if isinstance(value, list) else (1 if value else 0)
        return self.tokens * max(count, 1)

    def to_public_dict(self) -> dict:
        return {"name": self.name, "endpoint": self.endpoint, "description": self.description}


SCENARIOS = {s.name: s for s in [
    KeepaScenario("product", "/product", "商品详情", 1, "asin"),
    KeepaScenario("product-search", "/search", "关键词搜索商品", 10),
    KeepaScenario("product-finder", "/query", "条件选品", 10),
    KeepaScenario("category-search", "/search", "搜索类目", 1),
    KeepaScenario("category-lookup", "/category", "类目详情", 1),
    KeepaScenario("seller", "/seller", "卖家信息", 1, "seller"),
    KeepaScenario("top-seller", "/topseller", "头部卖家", 50),
    KeepaScenario("bestsellers", "/bestsellers", "类目畅销榜", 50),
    KeepaScenario("deals", "/deal", "折扣商品", 5),
    KeepaScenario("lightning-deals", "/lightningdeal", "秒杀商品", 1),
]}


def list_scenarios() -> list:
    calls.append(("list_scenarios",))
    return [s.to_public_dict() for s in SCENARIOS.values()]


def get_scenario(name):
    calls.append(("get_scenario", name))
    try:
        return SCENARIOS[name]
    except (KeyError, TypeError):
        raise KeepaConfigError(f"不支持的 Keepa 场景：{name}") from None
