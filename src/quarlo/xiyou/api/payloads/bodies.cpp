// The request body of each Xiyou view. Values are validated in a fixed
// order and the keys are inserted in the order the API documents, which is
// also the order of the serialised JSON.
#include "payloads.hpp"

namespace q = quarlo;

namespace xiyou {

namespace {

// `query` when truthy, passed on as it is; otherwise the empty text.
nb::object query(nb::handle params) {
    nb::object value = get(params, "query");
    return q::truthy(value) ? value : nb::str("");
}

nb::object resource(nb::handle country, const char* subject_key, nb::handle subject) {
    nb::dict r;
    r["country"] = country;
    r[subject_key] = subject;
    return r;
}

nb::list one(nb::handle entry) {
    nb::list l;
    l.append(entry);
    return l;
}

nb::dict order(nb::handle field, bool with_value = false) {
    nb::dict o;
    o["field"] = field;
    o["order"] = "desc";
    if (with_value) o["value"] = "";
    return o;
}

nb::list research_type_filter(nb::handle keyword_type) {
    nb::dict f;
    f["field"] = "asinResearchType";
    f["filter"] = one(keyword_type);
    return one(f);
}

// The site and keyword of the six keyword views, validated in that order.
struct KeywordSubject {
    nb::object country, keyword;
};

KeywordSubject keyword_subject(nb::handle params) {
    nb::object country = site(params);
    return {country, keyword(get(params, "keyword"))};
}

// country and searchTerm, the opening of several keyword bodies.
nb::dict keyword_body(const KeywordSubject& s) {
    nb::dict d;
    d["country"] = s.country;
    d["searchTerm"] = s.keyword;
    return d;
}

nb::dict with_resource(const KeywordSubject& s) {
    nb::dict body;
    body["resource"] = resource(s.country, "searchTerm", s.keyword);
    return body;
}

}  // namespace

nb::object make_ranking_payload(nb::handle params) {
    q::require_dict(params, "params");
    nb::object country = site(params);
    nb::object filed = get(params, "period");
    nb::dict biz;
    biz["country"] = country;
    biz["filed"] = q::truthy(filed) ? filed : nb::str("week");
    biz["page"] = page(params);
    biz["pageSize"] = page_size(params);
    biz["query"] = query(params);
    nb::object pattern = get(params, "rank_pattern");
    biz["rankPattern"] = q::truthy(pattern) ? pattern : get(params, "rankPattern");
    nb::dict body;
    body["biz"] = biz;
    return body;
}

nb::object make_reverse_keyword_payload(nb::handle params) {
    q::require_dict(params, "params");
    nb::object country = site(params);
    nb::object code = asin(get(params, "asin"));
    nb::object view_mode = normalize_reverse_keyword_view(get(params, "view_mode"));
    nb::object keyword_type = normalize_asin_compare_keyword_type(get(params, "keyword_type"));
    nb::dict biz;
    biz["asin"] = code;
    biz["country"] = country;
    biz["page"] = page(params);
    biz["pageSize"] = page_size(params);
    biz["query"] = query(params);
    biz["orders"] = one(order(reverse_keyword_order_field(keyword_type)));
    biz["filters"] = research_type_filter(keyword_type);
    biz["rangeFilters"] = nb::list();
    biz["cycleFilter"] = keyword_cycle_filter(params);
    biz["tableType"] = reverse_keyword_table_type(view_mode, keyword_type);
    nb::dict body;
    body["resource"] = resource(country, "asin", code);
    body["biz"] = biz;
    return body;
}

nb::object make_asin_compare_payload(nb::handle params) {
    q::require_dict(params, "params");
    nb::object country = site(params);
    nb::object list = asins(get(params, "asins"));
    nb::object view_mode = normalize_asin_compare_view(get(params, "view_mode"));
    nb::object keyword_type = normalize_asin_compare_keyword_type(get(params, "keyword_type"));
    nb::dict body;
    body["resource"] = resource(country, "asins", list);
    body["asins"] = list;
    body["country"] = country;
    body["query"] = query(params);
    body["page"] = page(params);
    body["pageSize"] = page_size(params);
    body["orders"] = one(order(nb::str("follow"), true));
    body["filters"] = research_type_filter(keyword_type);
    body["rangeFilters"] = nb::list();
    body["cycleFilter"] = keyword_cycle_filter(params);
    bool data = PyUnicode_CompareWithASCIIString(view_mode.ptr(), "data") == 0;
    body["tableType"] = data ? "multiAsinsComparisonList" : "multiAsinsComparisonOrTop10";
    return body;
}

nb::object make_keyword_analysis_payload(nb::handle params) {
    q::require_dict(params, "params");
    KeywordSubject s = keyword_subject(params);
    nb::dict body = with_resource(s);
    body["query"] = query(params);
    body["searchTerm"] = s.keyword;
    body["country"] = s.country;
    body["page"] = page(params);
    body["pageSize"] = page_size(params);
    body["orders"] = one(order(nb::str("traffic")));
    body["filters"] = nb::list();
    body["rangeFilters"] = nb::list();
    body["cycleFilter"] = keyword_cycle_filter(params);
    return body;
}

nb::object make_keyword_explorer_payload(nb::handle params) {
    q::require_dict(params, "params");
    KeywordSubject s = keyword_subject(params);
    nb::dict body = with_resource(s);
    body["searchTerm"] = s.keyword;
    body["country"] = s.country;
    body["page"] = page(params);
    body["pageSize"] = page_size(params);
    body["orders"] = nb::list();
    body["filters"] = nb::list();
    body["cycleFilter"] = keyword_explorer_cycle_filter(params);
    body["query"] = query(params);
    body["rangeFilters"] = nb::list();
    body["correlationTierAsins"] = nb::list();
    body["customCorrelationTier"] = nb::list();
    return body;
}

nb::object make_keyword_historical_traffic_payload(nb::handle params) {
    q::require_dict(params, "params");
    KeywordSubject s = keyword_subject(params);
    // The day window is checked before the page, unlike the table views.
    nb::dict biz = keyword_body(s);
    biz["cycleFilter"] = date_range_cycle_filter(params);
    biz["page"] = page(params);
    biz["pageSize"] = page_size(params);
    biz["trafficCampaignType"] = "organicCampaign";
    nb::dict body = with_resource(s);
    body["biz"] = biz;
    return body;
}

nb::object make_keyword_ad_replay_payload(nb::handle params) {
    q::require_dict(params, "params");
    KeywordSubject s = keyword_subject(params);
    nb::dict body = with_resource(s);
    body["country"] = s.country;
    body["searchTerm"] = s.keyword;
    body["reportDate"] = report_date(params);
    return body;
}

nb::object make_keyword_organic_replay_payload(nb::handle params) {
    q::require_dict(params, "params");
    KeywordSubject s = keyword_subject(params);
    nb::dict biz = keyword_body(s);
    biz["reportDate"] = report_date(params);
    nb::dict body = with_resource(s);
    body["biz"] = biz;
    return body;
}

nb::object make_keyword_ad_toppers_payload(nb::handle params) {
    q::require_dict(params, "params");
    KeywordSubject s = keyword_subject(params);
    nb::dict body = with_resource(s);
    body["biz"] = keyword_body(s);
    return body;
}

}  // namespace xiyou
