// The request body of each Xiyou view. Values are validated in a fixed
// order and the keys are inserted in the order the API documents, which is
// also the order of the serialised JSON.
#include "payloads.hpp"

namespace q = quarlo;

namespace xiyou {

namespace {

// `query` when truthy, passed on as it is; otherwise the empty text.
nb::object query(nb::handle params) {
    nb::object value = get<"query">(params);
    return q::truthy(value) ? value : lit<"">();
}

// The caller picks the key, so one helper serves a single code and a list: {"country": "US",
// "asin": code} or {"country": "US", "asins": [code, code]}.
nb::dict resource(nb::handle country, nb::handle subject_key, nb::handle subject) {
    nb::dict r;
    r[lit<"country">()] = country;
    r[subject_key] = subject;
    return r;
}

nb::list one(nb::handle entry) {
    nb::list l;
    l.append(entry);
    return l;
}

// Sorting is descending in both forms. With with_value set, an empty "value" member is added as
// well; the ASIN comparison is the caller here that asks for it.
nb::dict order(nb::handle field, bool with_value = false) {
    nb::dict o;
    o[lit<"field">()] = field;
    o[lit<"order">()] = lit<"desc">();
    if (with_value) o[lit<"value">()] = lit<"">();
    return o;
}

// For "organic" this gives [{"field": "asinResearchType", "filter": ["organic"]}]. It expects a
// keyword type that is already normalised, since the word goes into the body unchanged.
nb::list research_type_filter(nb::handle keyword_type) {
    nb::dict f;
    f[lit<"field">()] = lit<"asinResearchType">();
    f[lit<"filter">()] = one(keyword_type);
    return one(f);
}

// The site and keyword of the six keyword views, validated in that order.
struct KeywordSubject {
    // Both are already normalised: country is the result of site(), keyword is stripped and not
    // empty.
    nb::object country, keyword;
};

// The site is resolved in a statement of its own, so with both inputs bad the site is the one
// reported.
KeywordSubject keyword_subject(nb::handle params) {
    nb::object country = site(params);
    return {country, keyword(get<"keyword">(params))};
}

// country and searchTerm: the resource of a keyword view, and the opening
// of several of their bodies.
nb::dict keyword_body(const KeywordSubject& s) {
    nb::dict d;
    d[lit<"country">()] = s.country;
    d[lit<"searchTerm">()] = s.keyword;
    return d;
}

// keyword_body builds a new dict on each call. The resource made here is therefore separate from a
// biz dict made from the same subject, and keys added to biz do not show up in it.
nb::dict with_resource(const KeywordSubject& s) {
    nb::dict body;
    body[lit<"resource">()] = keyword_body(s);
    return body;
}

}  // namespace

// Everything sits under "biz"; unlike the other bodies here this one has no "resource", because a
// ranking list has no ASIN or keyword as its subject.
nb::object make_ranking_payload(nb::handle params) {
    q::require_dict(params, "params");
    nb::object country = site(params);
    // The period is passed on as given, without a check against known words; a falsy one becomes
    // "week".
    nb::object filed = get<"period">(params);
    nb::dict biz;
    biz[lit<"country">()] = country;
    biz[lit<"filed">()] = q::truthy(filed) ? filed : lit<"week">();
    biz[lit<"page">()] = page(params);
    biz[lit<"pageSize">()] = page_size(params);
    biz[lit<"query">()] = query(params);
    nb::object pattern = get<"rank_pattern">(params);
    // The snake_case key wins when its value is truthy. Otherwise the camelCase value is taken as
    // it is, even when it is falsy, so the member is present in the body either way.
    biz[lit<"rankPattern">()] = q::truthy(pattern) ? pattern : get<"rankPattern">(params);
    nb::dict body;
    body[lit<"biz">()] = biz;
    return body;
}

// Site, ASIN, view mode and keyword type are settled before page, page size and cycle are read.
// That order decides which error a caller sees when several inputs are bad, so keep it when moving
// lines.
nb::object make_reverse_keyword_payload(nb::handle params) {
    q::require_dict(params, "params");
    nb::object country = site(params);
    nb::object code = asin(get<"asin">(params));
    nb::object view_mode = normalize_reverse_keyword_view(get<"view_mode">(params));
    nb::object keyword_type = normalize_asin_compare_keyword_type(get<"keyword_type">(params));
    nb::dict biz;
    biz[lit<"asin">()] = code;
    biz[lit<"country">()] = country;
    biz[lit<"page">()] = page(params);
    biz[lit<"pageSize">()] = page_size(params);
    biz[lit<"query">()] = query(params);
    // One normalised keyword_type feeds the sort field, the research filter and the table type,
    // which keeps the three in step with each other.
    biz[lit<"orders">()] = one(order(reverse_keyword_order_field(keyword_type)));
    biz[lit<"filters">()] = research_type_filter(keyword_type);
    biz[lit<"rangeFilters">()] = nb::list();
    biz[lit<"cycleFilter">()] = keyword_cycle_filter(params);
    biz[lit<"tableType">()] = reverse_keyword_table_type(view_mode, keyword_type);
    nb::dict body;
    // The resource goes in before biz although biz was built first: insertion order here sets the
    // order in the JSON, while the order of building sets the order of validation.
    body[lit<"resource">()] = resource(country, lit<"asin">(), code);
    body[lit<"biz">()] = biz;
    return body;
}

nb::object make_asin_compare_payload(nb::handle params) {
    q::require_dict(params, "params");
    nb::object country = site(params);
    // The same list object is placed both in the resource and at the top level of the body, so
    // changing it through one place would change the other.
    nb::object list = asins(get<"asins">(params));
    nb::object view_mode = normalize_asin_compare_view(get<"view_mode">(params));
    nb::object keyword_type = normalize_asin_compare_keyword_type(get<"keyword_type">(params));
    nb::dict body;
    body[lit<"resource">()] = resource(country, lit<"asins">(), list);
    body[lit<"asins">()] = list;
    body[lit<"country">()] = country;
    body[lit<"query">()] = query(params);
    body[lit<"page">()] = page(params);
    body[lit<"pageSize">()] = page_size(params);
    body[lit<"orders">()] = one(order(lit<"follow">(), true));
    body[lit<"filters">()] = research_type_filter(keyword_type);
    body[lit<"rangeFilters">()] = nb::list();
    body[lit<"cycleFilter">()] = keyword_cycle_filter(params);
    // The compare aliases lead to either "data" or "top10", so the second branch stands for top10.
    // A further view mode would fall into it unless this choice is extended.
    body[lit<"tableType">()] =
        equals(view_mode, "data") ? lit<"multiAsinsComparisonList">() : lit<"multiAsinsComparisonOrTop10">();
    return body;
}

// Country and keyword appear twice, inside the resource and at the top level. There is no biz
// wrapper, and the table is sorted by traffic.
nb::object make_keyword_analysis_payload(nb::handle params) {
    q::require_dict(params, "params");
    KeywordSubject s = keyword_subject(params);
    nb::dict body = with_resource(s);
    body[lit<"query">()] = query(params);
    body[lit<"searchTerm">()] = s.keyword;
    body[lit<"country">()] = s.country;
    body[lit<"page">()] = page(params);
    body[lit<"pageSize">()] = page_size(params);
    body[lit<"orders">()] = one(order(lit<"traffic">()));
    body[lit<"filters">()] = nb::list();
    body[lit<"rangeFilters">()] = nb::list();
    body[lit<"cycleFilter">()] = keyword_cycle_filter(params);
    return body;
}

// Close to the analysis body, but with no sort order, with cycleFilter placed before query, and
// with two correlation members sent as empty lists. The differing key order is why the two do not
// share one builder.
nb::object make_keyword_explorer_payload(nb::handle params) {
    q::require_dict(params, "params");
    KeywordSubject s = keyword_subject(params);
    nb::dict body = with_resource(s);
    body[lit<"searchTerm">()] = s.keyword;
    body[lit<"country">()] = s.country;
    body[lit<"page">()] = page(params);
    body[lit<"pageSize">()] = page_size(params);
    body[lit<"orders">()] = nb::list();
    body[lit<"filters">()] = nb::list();
    body[lit<"cycleFilter">()] = keyword_explorer_cycle_filter(params);
    body[lit<"query">()] = query(params);
    body[lit<"rangeFilters">()] = nb::list();
    body[lit<"correlationTierAsins">()] = nb::list();
    body[lit<"customCorrelationTier">()] = nb::list();
    return body;
}

// Country and keyword open biz, and the window and paging follow them. The window is a range of
// days from start_date and end_date, not the cycle_period words of the table views.
nb::object make_keyword_historical_traffic_payload(nb::handle params) {
    q::require_dict(params, "params");
    KeywordSubject s = keyword_subject(params);
    // The day window is checked before the page, unlike the table views.
    nb::dict biz = keyword_body(s);
    biz[lit<"cycleFilter">()] = date_range_cycle_filter(params);
    biz[lit<"page">()] = page(params);
    biz[lit<"pageSize">()] = page_size(params);
    biz[lit<"trafficCampaignType">()] = lit<"organicCampaign">();
    // Built after biz, so that "resource" comes first in the body even though the inputs for biz
    // were validated earlier.
    nb::dict body = with_resource(s);
    body[lit<"biz">()] = biz;
    return body;
}

// The report day sits at the top level here, whereas the organic replay carries it inside biz.
nb::object make_keyword_ad_replay_payload(nb::handle params) {
    q::require_dict(params, "params");
    KeywordSubject s = keyword_subject(params);
    nb::dict body = with_resource(s);
    body[lit<"country">()] = s.country;
    body[lit<"searchTerm">()] = s.keyword;
    // Without a report_date this is today's date; a malformed one is refused.
    body[lit<"reportDate">()] = report_date(params);
    return body;
}

// Same inputs as the advertising replay, but country, keyword and report day are grouped under biz
// beside the resource.
nb::object make_keyword_organic_replay_payload(nb::handle params) {
    q::require_dict(params, "params");
    KeywordSubject s = keyword_subject(params);
    nb::dict biz = keyword_body(s);
    biz[lit<"reportDate">()] = report_date(params);
    nb::dict body = with_resource(s);
    body[lit<"biz">()] = biz;
    return body;
}

// Reads no date and no paging. The resource and biz hold equal contents in two separate dicts.
nb::object make_keyword_ad_toppers_payload(nb::handle params) {
    q::require_dict(params, "params");
    KeywordSubject s = keyword_subject(params);
    nb::dict body = with_resource(s);
    body[lit<"biz">()] = keyword_body(s);
    return body;
}

}  // namespace xiyou
