"""Stand-in host SIF marketplace codes."""

_SITES = {"US", "CA", "MX", "UK", "DE", "FR", "IT", "ES", "JP", "AU", "AE", "SA", "BR", "IN"}
_ALIASES = {"GB": "UK", "美国": "US", "英国": "UK", "德国": "DE", "日本": "JP"}


def normalize_site(value) -> str:
    code = str(value or "US").strip().upper()
    code = _ALIASES.get(code, code)
    if code not in _SITES:
        raise ValueError(f"SIF 不支持站点 {value!r}")
    return code
