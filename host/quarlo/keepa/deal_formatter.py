"""Stand-in host deal formatter: each deal row gains the job's site and
domain; the categories the deals name make an extra sheet."""

from dataclasses import dataclass

calls: list = []


@dataclass
class FormattedDealExport:
    deals: list
    categories: list

    def extra_sheets(self) -> dict:
        return {"deal_categories": self.categories} if self.categories else {}


def format_deal_export(rows, *, site, domain_id):
    calls.append((rows, site, domain_id))
    deals = [dict(row, site=site, domainId=domain_id) for row in rows if isinstance(row, dict)]
    if not deals:
        return None
    seen = dict.fromkeys(c for row in deals for c in (row.get("categories") or []) if isinstance(c, (int, str)))
    return FormattedDealExport(deals, [{"categoryId": c} for c in seen])
