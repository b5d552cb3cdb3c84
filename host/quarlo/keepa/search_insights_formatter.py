"""Stand-in host search-insights formatter: one row per top-level metric of
the response's searchInsights object."""

from dataclasses import dataclass

calls: list = []


@dataclass
class FormattedSearchInsightsExport:
    rows: list

    def __bool__(self) -> bool:
        return bool(self.rows)

    def extra_sheets(self) -> dict:
        return {"search_insights": self.rows} if self.rows else {}


def format_search_insights_export(search_insights, *, site, domain_id, query_name):
    calls.append((search_insights, site, domain_id, query_name))
    if not isinstance(search_insights, dict):
        return None
    return FormattedSearchInsightsExport([
        {"queryName": query_name, "site": site, "domainId": domain_id, "metric": key, "value": value}
        for key, value in search_insights.items()])
