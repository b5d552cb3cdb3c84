// Internal interface of quarlo.keepa.tarvel: Keepa product objects turned
// into the product row and the export's detail tables.
//
// The C++ bodies call each other directly; the host's conversions and
// statistics formatter, and the lookup tables the interpreter can see, are
// read from the module's dict when a call uses them.
#pragma once

#include "../keepa_values.hpp"

namespace tarvel {

using keepa::checked;

// Interned texts used as row keys and lookups; made once at import and kept
// for the life of the process.
#define TARVEL_NAMES(X)                                                                                            \
    X(asin) X(csvIndex) X(csvName) X(valueKind) X(keepaTime) X(unixSeconds) X(unixMilliseconds) X(utc) X(value)    \
    X(price) X(priceAmount) X(currencyCode) X(currencyDecimals) X(ratingX10) X(rating) X(rank) X(count)          \
    X(fetchedOfferCount) X(hasMoreOffers) X(shipping) X(shippingAmount) X(sourceReliability) X(low) X(csv)       \
    X(domainId) X(code) X(decimals) X(name) X(kind) X(tuple_size) X(fbaFees) X(pickAndPackFee) X(lastUpdate)      \
    X(fbaPickAndPackFeeAmount) X(fbaPickAndPackFeeCurrency) X(fbaFeesLastUpdateUtc) X(images) X(imagesCSV) X(l)  \
    X(m) X(imagesCount) X(mainImageUrl) X(imageUrls) X(imageUrlsJoined) X(categoryTree) X(catId)                 \
    X(categoryPathName) X(categoryPathId) X(variations) X(variationCount) X(variationAsins)                        \
    X(variationAsinsJoined) X(aPlus) X(hasAPlus) X(aPlusImageCount) X(videos) X(videoCount) X(hazardousMaterials) \
    X(hazardousMaterialCount) X(deals) X(dealCount) X(coupon) X(stats) X(current) X(main_fields) X(dimension)     \
    X(attributes) X(offers) X(liveOffersOrder) X(offerIndex) X(liveOfferRank) X(sellerId) X(condition) X(isFBA)   \
    X(isPrime) X(isAmazon) X(isMAP) X(shipsFromChina) X(offer) X(rawOffer) X(parentAsin) X(variationIndex)       \
    X(image) X(attributesText) X(variation) X(price_type_rows) X(extreme_rows) X(buy_box_seller_rows)            \
    X(offer_snapshot_rows) X(strip) X(lower) X(startswith) X(split) X(lstrip)

struct Names {
    TARVEL_NAMES(KEEPA_INTERNED)
    PyObject* empty = keepa::interned("");
    PyObject* comma_blank = keepa::interned(", ");
    PyObject* semicolon_blank = keepa::interned("; ");
    PyObject* path_separator = keepa::interned(" > ");
    PyObject* line_feed = keepa::interned("\n");
    PyObject* comma = keepa::interned(",");
    PyObject* slash = keepa::interned("/");
    PyObject* web_prefixes = nullptr;  // ("http://", "https://")
    PyObject* date_pattern = nullptr;  // re.compile(r"\d{4}(\d{2}){0,2}")
    PyObject* strptime = nullptr;      // datetime.datetime.strptime
    PyObject* date_format = keepa::interned("%Y%m%d");
    PyObject* minus_one = nullptr;     // -1
};
const Names& names();

nb::handle module();

// The csv series whose current values the product row carries, and their keys.
struct CurrentField {
    int index;
    const char* key;
};
inline constexpr CurrentField CURRENT_FIELDS[] = {
    {0, "currentAmazonPrice"},       {1, "currentNewPrice"},          {2, "currentUsedPrice"},
    {3, "currentSalesRank"},         {4, "currentListPrice"},         {10, "currentNewFbaPrice"},
    {16, "currentRating"},           {17, "currentReviewCount"},      {18, "currentBuyBoxPrice"},
    {34, "currentNewFbaOfferCount"}, {35, "currentNewFbmOfferCount"},
};

// Row keys a field name gets: the field's name followed by a suffix.
nb::object suffixed(nb::handle field, const char* suffix);

// How a csv series is read (CsvSeriesConfig in C++ terms).
enum class Kind { price, shipping_price, rank, count, event, rating, value };

struct Series {
    nb::object name;  // the CsvSeriesConfig's name and kind, as texts
    nb::object kind_text;
    Kind kind = Kind::value;
    Py_ssize_t tuple_size = 2;
};
Kind kind_of(nb::handle kind_text);
// The configuration of a csv index: CSV_SERIES's entry, or "CSV_<index>",
// kind "value", 2 entries a point.
Series series_for(Py_ssize_t index);
Series series_of(nb::handle config);

// A currency record as the rows read it: its code and decimals, read from
// the record the first time a row needs them.
class Currency {
public:
    explicit Currency(nb::handle record) : record_(record) {}
    nb::handle code();
    nb::handle decimals_object();
    // _format_money of a value read from Keepa data.
    nb::object money(PyObject* value);

private:
    nb::handle record_;
    nb::object code_, decimals_;
    long decimals_value_ = 0;
    bool small_ = false;
};

// Keepa value conversions.
nb::object parse_number(nb::handle value);
nb::object parse_int(nb::handle value);
bool is_valid_keepa_time(nb::handle value);
void add_keepa_time_fields(nb::handle row, nb::handle field);
nb::object format_money(nb::handle value, nb::handle currency);
nb::object format_date_int(nb::handle value);
nb::object string_or_empty(nb::handle value);
nb::object unique(nb::handle values);
nb::object currency_for(nb::handle site, nb::handle domain_id);
// round(x, digits) of the interpreter for 0 < digits <= 22.
double round_decimal(double x, int digits);
// round(number / 10 ** power, digits) as a float, for 0 <= power <= 22.
nb::object scaled_number(double number, int power, int digits);
// `number == -1` as the interpreter compares it.
bool equals_minus_one(PyObject* value);
nb::object text_form(nb::handle value);  // the value for text, else str(value)

// Product row adders.
nb::object format_product_object(nb::handle product, nb::handle site, nb::handle domain_id, nb::handle stats_export);
void add_money_field(nb::handle row, nb::handle field, nb::handle currency);
void add_date_int_field(nb::handle row, nb::handle field);
void add_dimension_field(nb::handle row, nb::handle field);
void add_weight_field(nb::handle row, nb::handle field);
void add_joined_array_field(nb::handle row, nb::handle field);
void add_fba_fee_fields(nb::handle row, nb::handle currency);

// Images, categories, variations and content.
void add_images_fields(nb::handle row);
nb::object image_urls(nb::handle row);
nb::object image_url(nb::handle image_name);
void add_category_fields(nb::handle row);
void add_variation_summary(nb::handle row);
void add_content_summary(nb::handle row);
nb::object attributes_text(nb::handle attributes);
nb::object count_nested_image_refs(nb::handle value);

// Coupons and current values.
void add_coupon_fields(nb::handle row, nb::handle currency);
void add_stats_current_fields(nb::handle row, nb::handle product, nb::handle currency);
nb::object stats_value(nb::handle current, nb::handle csv_index);
nb::object latest_csv_value(nb::handle csv, nb::handle csv_index);

// History rows.
nb::object format_csv_history_rows(nb::handle product, nb::handle asin, nb::handle currency);
nb::object iter_series_values(nb::handle series, nb::handle tuple_size);
nb::object base_history_row(nb::handle asin, nb::handle csv_index, nb::handle config, nb::handle keepa_time);
void apply_csv_value(nb::handle row, nb::handle value, nb::handle config, nb::handle currency);

// Offer and variation rows, and the export.
nb::object format_offer_rows(nb::handle product, nb::handle asin);
nb::object format_variation_rows(nb::handle product, nb::handle asin);
nb::object format_product_export(nb::handle rows, nb::handle site, nb::handle domain_id);
nb::object extra_sheets(nb::handle self);
nb::object export_to_dict(nb::handle self);

}  // namespace tarvel
