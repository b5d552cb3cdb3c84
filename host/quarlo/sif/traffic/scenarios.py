"""Stand-in host SIF traffic sections, API paths and request builders."""

DEFAULT_TRAFFIC_SECTIONS = ["structure", "keywords", "multi_nf"]
TRAFFIC_SECTION_ALIASES = {
    "traffic_structure": "structure",
    "kw": "keywords",
    "keyword": "keywords",
    "nf": "multi_nf",
    "multi-nf": "multi_nf",
}

TRAFFIC_STRUCTURE_PATH = "/api/traffic/listing/score-chart/export"
TRAFFIC_KEYWORDS_PATH = "/api/traffic/asin/keyword-list/export"
TRAFFIC_MULTI_NF_PATH = "/api/traffic/asin/multi-nf/export"


def listing_score_chart_query(*, asin, country, time_piece_type, time_piece_value):
    return {"asin": asin, "country": country, "timePieceType": time_piece_type, "timePieceValue": time_piece_value}


def traffic_referer(*, asin, country, time_piece_type, time_piece_value):
    return f"https://www.sif.com/traffic/{country}/{asin}?{time_piece_type}={time_piece_value}"


def _asin_payload(kind, asin, time_piece_type, time_piece_value, page_num, page_size):
    return {"asin": asin, "kind": kind, "timePieceType": time_piece_type, "timePieceValue": time_piece_value,
            "pageNum": page_num, "pageSize": page_size}


def asin_keyword_list_payload(*, asin, time_piece_type, time_piece_value, page_num, page_size):
    return _asin_payload("keywords", asin, time_piece_type, time_piece_value, page_num, page_size)


def asin_multi_nf_payload(*, asin, time_piece_type, time_piece_value, page_num, page_size):
    return _asin_payload("multi_nf", asin, time_piece_type, time_piece_value, page_num, page_size)
