// The product row: a copy of the Keepa product object with its derived keys
// appended in a fixed order of steps.
#include "tarvel.hpp"

#include <vector>

namespace q = quarlo;

namespace tarvel {

namespace {

// The field sets in the order the module lists them; the row's keys follow
// this order within each set.
constexpr const char* TIME_FIELDS[] = {"trackingSince",   "listedSince",     "lastUpdate",
                                       "lastPriceChange", "lastStockUpdate", "lastSoldUpdate"};
// Each name here can yield an Amount and a Currency key, both written by add_money_field.
constexpr const char* MONEY_FIELDS[] = {"competitivePriceThreshold", "suggestedLowerPrice", "variableClosingFee"};
constexpr const char* DATE_FIELDS[] = {"publicationDate", "releaseDate"};
// The order of the names is the order of the derived Cm keys in the row; the module's set of the
// same names can't supply it.
constexpr const char* DIMENSION_FIELDS[] = {"packageHeight", "packageLength", "packageWidth",
                                            "itemHeight",    "itemLength",    "itemWidth"};
constexpr const char* WEIGHT_FIELDS[] = {"packageWeight", "itemWeight"};
constexpr const char* JOINED_FIELDS[] = {"eanList", "upcList", "gtinList", "frequentlyBoughtTogether"};

// Takes the array by reference so that its length is deduced and no count has to be kept beside
// it. Each name reaches `add` as a temporary Python string that lives until that call returns.
template <size_t N>
void each(const char* const (&fields)[N], auto&& add) {
    for (const char* field : fields) add(nb::str(field));
}

// Shared by the dimension and weight steps: reads the field as a number, scales it and stores it
// under the field's name plus `suffix`. The source field keeps its raw value.
void write_scaled(nb::handle row, nb::handle field, const char* suffix, int power, int digits) {
    q::require_dict(row, "row");
    q::require_str(field, "field");
    nb::object value = keepa::get(row, field.ptr());
    std::optional<double> number = keepa::parse_number(value.ptr());
    // Zero, a negative such as the missing marker -1, and a value that doesn't read as a number
    // all leave the row without the derived key, rather than with a zero or None.
    if (!number || *number <= 0) return;
    keepa::set(row, suffixed(field, suffix).ptr(), scaled_number(*number, power, digits));
}

}  // namespace

// Appends the converted amount and the currency's code beside the raw field, so
// suggestedLowerPrice gains suggestedLowerPriceAmount and suggestedLowerPriceCurrency.
void add_money_field(nb::handle row, nb::handle field, nb::handle currency) {
    q::require_dict(row, "row");
    q::require_str(field, "field");
    // Asks for the key itself and not for a usable value: an absent field adds nothing, while a
    // field that is present gets both derived keys whatever it holds.
    if (!keepa::contains(row, field.ptr())) return;
    Currency c(currency);
    nb::object value = keepa::get(row, field.ptr());
    keepa::set(row, suffixed(field, "Amount").ptr(), c.money(value.ptr()));
    keepa::set(row, suffixed(field, "Currency").ptr(), c.code());
}

// The Formatted key appears only when format_date_int returns something other than None, so a date
// that can't be formatted leaves no trace beyond its raw field.
void add_date_int_field(nb::handle row, nb::handle field) {
    q::require_dict(row, "row");
    q::require_str(field, "field");
    nb::object formatted = format_date_int(keepa::get(row, field.ptr()));
    if (!formatted.is_none()) keepa::set(row, suffixed(field, "Formatted").ptr(), formatted);
}

void add_dimension_field(nb::handle row, nb::handle field) { write_scaled(row, field, "Cm", 1, 2); }

void add_weight_field(nb::handle row, nb::handle field) { write_scaled(row, field, "Kg", 3, 4); }

// The texts of a list's elements joined with `separator`.
nb::object join_texts(nb::handle list, PyObject* separator) {
    nb::list parts;
    // The size is read again on each turn and the item is held by a reference of its own, because
    // turning an element into text may run Python code that changes the list.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.ptr()); ++i) {
        nb::object item = nb::borrow(PyList_GET_ITEM(list.ptr(), i));
        parts.append(text_form(item));
    }
    return checked(PyUnicode_Join(separator, parts.ptr()));
}

// A value that isn't a list is left alone, but an empty list still gets its Joined key, holding an
// empty string.
void add_joined_array_field(nb::handle row, nb::handle field) {
    q::require_dict(row, "row");
    q::require_str(field, "field");
    nb::object value = keepa::get(row, field.ptr());
    if (!PyList_Check(value.ptr())) return;
    keepa::set(row, suffixed(field, "Joined").ptr(), join_texts(value, names().comma_blank));
}

// Lifts values out of the nested fbaFees dict into flat keys of the row. The fee and its update
// time are handled apart, so either can be present without the other.
void add_fba_fee_fields(nb::handle row, nb::handle currency) {
    q::require_dict(row, "row");
    const Names& n = names();
    nb::object fees = keepa::get(row, n.fbaFees);
    if (!PyDict_Check(fees.ptr())) return;
    if (keepa::contains(fees, n.pickAndPackFee)) {
        Currency c(currency);
        nb::object fee = keepa::get(fees, n.pickAndPackFee);
        keepa::set(row, n.fbaPickAndPackFeeAmount, c.money(fee.ptr()));
        keepa::set(row, n.fbaPickAndPackFeeCurrency, c.code());
    }
    nb::object last = keepa::get(fees, n.lastUpdate);
    if (keepa::is_valid_keepa_time(last.ptr())) {
        // Looked up in the module's dict at the time of use, so a replacement set there from
        // Python is the one called.
        nb::object utc = q::global(module(), "keepa_minutes_to_utc_iso");
        keepa::set(row, n.fbaFeesLastUpdateUtc, checked(PyObject_CallOneArg(utc.ptr(), last.ptr())));
    }
}

// Runs each step on one shallow copy of the product. A dict keeps insertion order, so the order of
// the calls is the order of the appended keys, and a later step that writes an existing key
// replaces its value but not its place.
nb::object format_product_object(nb::handle product, nb::handle site, nb::handle domain_id, nb::handle stats_export) {
    q::require_dict(product, "product");
    q::require_str(site, "site");
    const Names& n = names();
    // The test is for truth, so None and 0 alike fall back to the product's own domainId.
    nb::object domain = q::truthy(domain_id) ? nb::borrow(domain_id) : keepa::get(product, n.domainId);
    nb::object currency = currency_for(site, domain);
    // Keeps the derived keys out of the caller's product. Only the top level is copied: nested
    // lists and dicts are still shared with it, so a step must not change them in place.
    nb::object row = checked(PyDict_Copy(product.ptr()));

    each(TIME_FIELDS, [&](nb::handle f) { add_keepa_time_fields(row, f); });
    each(MONEY_FIELDS, [&](nb::handle f) { add_money_field(row, f, currency); });
    each(DATE_FIELDS, [&](nb::handle f) { add_date_int_field(row, f); });
    each(DIMENSION_FIELDS, [&](nb::handle f) { add_dimension_field(row, f); });
    each(WEIGHT_FIELDS, [&](nb::handle f) { add_weight_field(row, f); });
    each(JOINED_FIELDS, [&](nb::handle f) { add_joined_array_field(row, f); });
    add_fba_fee_fields(row, currency);
    add_images_fields(row);
    add_category_fields(row);
    add_variation_summary(row);
    add_content_summary(row);
    add_coupon_fields(row, currency);
    // Reads stats and csv from the original product, so nothing the earlier steps wrote to the row
    // can influence the current values.
    add_stats_current_fields(row, product, currency);
    // The statistics fields come after the derived keys and replace those of the same name. The
    // two currency keys are written last, so they win over both.
    if (q::truthy(stats_export)) {
        nb::object fields = checked(PyObject_GetAttr(stats_export.ptr(), n.main_fields));
        if (PyDict_Update(row.ptr(), fields.ptr()) < 0) throw nb::python_error();
    }
    keepa::set(row, n.currencyCode, checked(PyObject_GetAttr(currency.ptr(), n.code)));
    keepa::set(row, n.currencyDecimals, checked(PyObject_GetAttr(currency.ptr(), n.decimals)));
    return row;
}

// ---------------------------------------------------------------------------
// Images, categories, variations and content

namespace {

// Calls `visit` with each element of a list that is a dict, in order.
template <class Visit>
void each_dict(nb::handle list, Visit&& visit) {
    // The list is walked live, with its size read on each turn and the element held, since `visit`
    // may run Python code that shortens the list or drops the element.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.ptr()); ++i) {
        nb::object element = nb::borrow(PyList_GET_ITEM(list.ptr(), i));
        if (PyDict_Check(element.ptr())) visit(element);
    }
}

// Text made up of whitespace counts as blank: it is stripped and the rest tested for truth. A
// value of another type is false before any method is called on it.
bool nonblank_text(PyObject* value) {
    if (!PyUnicode_Check(value)) return false;
    nb::object trimmed = checked(PyObject_CallMethodNoArgs(value, names().strip));
    return q::truthy(trimmed);
}

}  // namespace

// Turns an image name into a full URL. A name that already starts with a web prefix comes back
// unchanged; otherwise its leading slashes are dropped and one is put after the base, so "a.jpg"
// and "/a.jpg" give the same URL.
nb::object image_url(nb::handle image_name) {
    q::require_str(image_name, "image_name");
    const Names& n = names();
    nb::object web = checked(PyObject_CallMethodOneArg(image_name.ptr(), n.startswith, n.web_prefixes));
    if (q::truthy(web)) return nb::borrow(image_name);
    nb::object base = q::global(module(), "IMAGE_BASE_URL");
    nb::object name = checked(PyObject_CallMethodOneArg(image_name.ptr(), n.lstrip, n.slash));
    nb::object with_slash = checked(PyUnicode_Concat(base.ptr(), n.slash));
    return checked(PyUnicode_Concat(with_slash.ptr(), name.ptr()));
}

// Collects from two sources in turn, the dicts in `images` and then the comma-separated text in
// `imagesCSV`, and removes repeats at the end, since both can name the same picture.
nb::object image_urls(nb::handle row) {
    q::require_dict(row, "row");
    const Names& n = names();
    nb::list urls;
    nb::object images = keepa::get(row, n.images);
    if (PyList_Check(images.ptr())) {
        each_dict(images, [&](nb::handle image) {
            // The keys are tried in this order and the break stops at the first with nonblank
            // text, so one image dict gives at most one URL.
            for (PyObject* key : {n.l, n.m}) {
                nb::object name = keepa::get(image, key);
                if (!nonblank_text(name.ptr())) continue;
                urls.append(image_url(name));
                break;
            }
        });
    }
    nb::object listed = keepa::get(row, n.imagesCSV);
    if (PyUnicode_Check(listed.ptr())) {
        nb::object pieces = checked(PyObject_CallMethodOneArg(listed.ptr(), n.split, n.comma));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pieces.ptr()); ++i) {
            nb::object piece = checked(PyObject_CallMethodNoArgs(PyList_GET_ITEM(pieces.ptr(), i), n.strip));
            // Skips the empty pieces that doubled or trailing commas leave: "a.jpg, ,b.jpg" gives
            // two URLs, not three.
            if (q::truthy(piece)) urls.append(image_url(piece));
        }
    }
    return unique(urls);
}

void add_images_fields(nb::handle row) {
    q::require_dict(row, "row");
    const Names& n = names();
    nb::object urls = image_urls(row);
    Py_ssize_t count = PyList_GET_SIZE(urls.ptr());
    // Without a URL no image key is written at all, not even a count of 0; the test also guards
    // the read of element 0 below.
    if (count == 0) return;
    keepa::set(row, n.imagesCount, nb::int_(count));
    keepa::set(row, n.mainImageUrl, nb::borrow(PyList_GET_ITEM(urls.ptr(), 0)));
    keepa::set(row, n.imageUrls, urls);
    keepa::set(row, n.imageUrlsJoined, checked(PyUnicode_Join(n.line_feed, urls.ptr())));
}

void add_category_fields(nb::handle row) {
    q::require_dict(row, "row");
    const Names& n = names();
    nb::object tree = keepa::get(row, n.categoryTree);
    if (!PyList_Check(tree.ptr())) return;
    // Names and ids are gathered independently. A node with an id but no name adds to the id path
    // alone, so the two paths can differ in length and their parts need not line up.
    nb::list names_path, ids_path;
    each_dict(tree, [&](nb::handle node) {
        nb::object name = keepa::get(node, n.name);
        nb::object id = keepa::get(node, n.catId);
        if (!name.is_none()) names_path.append(text_form(name));
        if (!id.is_none()) ids_path.append(text_form(id));
    });
    if (nb::len(names_path)) keepa::set(row, n.categoryPathName, checked(PyUnicode_Join(n.path_separator, names_path.ptr())));
    if (nb::len(ids_path)) keepa::set(row, n.categoryPathId, checked(PyUnicode_Join(n.path_separator, ids_path.ptr())));
}

// The count covers each element of the list, while the ASIN list takes only dicts with a truthy
// asin. Three variations, one of them without an asin, give a count of 3 and two ASINs.
void add_variation_summary(nb::handle row) {
    q::require_dict(row, "row");
    const Names& n = names();
    nb::object variations = keepa::get(row, n.variations);
    if (!PyList_Check(variations.ptr())) return;
    nb::list asins;
    each_dict(variations, [&](nb::handle variation) {
        nb::object asin = keepa::get(variation, n.asin);
        if (q::truthy(asin)) asins.append(text_form(asin));
    });
    // Counted after the walk, whose text conversions may change the list.
    keepa::set(row, n.variationCount, nb::int_(PyList_GET_SIZE(variations.ptr())));
    keepa::set(row, n.variationAsins, asins);
    keepa::set(row, n.variationAsinsJoined, checked(PyUnicode_Join(n.comma_blank, asins.ptr())));
}

void add_content_summary(nb::handle row) {
    q::require_dict(row, "row");
    const Names& n = names();
    nb::object content = keepa::get(row, n.aPlus);
    // None, unlike an empty value, writes nothing. An empty list is content that is there but
    // falsy, so it gives hasAPlus False and an image count of 0.
    if (!content.is_none()) {
        keepa::set(row, n.hasAPlus, nb::bool_(q::truthy(content)));
        keepa::set(row, n.aPlusImageCount, count_nested_image_refs(content));
    }
    // Pairs a source list with the key for its length. Both pointers are borrowed from the shared
    // names, so the struct owns nothing.
    struct Counted {
        PyObject* source;
        PyObject* key;
    };
    for (Counted c : {Counted{n.videos, n.videoCount}, Counted{n.hazardousMaterials, n.hazardousMaterialCount},
                      Counted{n.deals, n.dealCount}}) {
        nb::object list = keepa::get(row, c.source);
        // An empty list is counted as 0, whereas a value that isn't a list leaves the key out.
        if (PyList_Check(list.ptr())) keepa::set(row, c.key, nb::int_(PyList_GET_SIZE(list.ptr())));
    }
}

// Gives one name=value part per usable attribute, so a dimension of Color with the value Red
// becomes Color=Red. Input that isn't a list yields the shared empty text instead of an error.
nb::object attributes_text(nb::handle attributes) {
    const Names& n = names();
    if (!PyList_Check(attributes.ptr())) return nb::borrow(n.empty);
    nb::list parts;
    each_dict(attributes, [&](nb::handle attribute) {
        nb::object name = keepa::get(attribute, n.dimension);
        // Falls back on any falsy dimension, an empty string included, and not just on a missing
        // one.
        if (!q::truthy(name)) name = keepa::get(attribute, n.name);
        nb::object value = keepa::get(attribute, n.value);
        // Leaves only this attribute out, as the return ends the lambda and not the walk. The test
        // is for None, so a value of 0 or False is still printed.
        if (name.is_none() || value.is_none()) return;
        nb::object name_text = checked(PyObject_Str(name.ptr()));
        nb::object value_text = checked(PyObject_Str(value.ptr()));
        // The %U format takes only string objects, which is why both sides went through
        // PyObject_Str first.
        parts.append(checked(PyUnicode_FromFormat("%U=%U", name_text.ptr(), value_text.ptr())));
    });
    return checked(PyUnicode_Join(n.semicolon_blank, parts.ptr()));
}

namespace {

// Only the text is lowered, so `needle` must be given in lower case to match at all.
// PySequence_Contains returns -1 on error, which is kept apart from the plain no.
bool lower_contains(PyObject* text, const char* needle) {
    nb::object lowered = checked(PyObject_CallMethodNoArgs(text, names().lower));
    nb::object part = checked(PyUnicode_FromString(needle));
    int r = PySequence_Contains(lowered.ptr(), part.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// One container being counted: the snapshot of its items and how far the
// walk has come.
struct Frame {
    // Holding the snapshot also keeps its elements alive, so Python code run during the walk can
    // change the original container without disturbing this one.
    nb::object items;  // a list of values, or of (key, value) pairs for a dict
    bool pairs;
    Py_ssize_t next = 0;
};

}  // namespace

// Walks the nesting with its own stack, so deep content never exhausts the C
// stack; nesting deeper than the interpreter's recursion limit raises
// RecursionError, as the recursive walk would in Python.
nb::object count_nested_image_refs(nb::handle value) {
    long long total = 0;
    std::vector<Frame> stack;
    auto push = [&](nb::object items, bool pairs) {
        // The stack holds just the containers still open, so its size is the current depth and not
        // the number visited. A list that contains itself therefore ends in this error instead of
        // looping forever.
        if (static_cast<long long>(stack.size()) >= Py_GetRecursionLimit()) {
            PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while counting image references");
            throw nb::python_error();
        }
        stack.push_back(Frame{std::move(items), pairs});
    };
    // Containers are pushed for later, while a text is counted on the spot. Values of other types,
    // tuples among them, are ignored.
    auto enter = [&](PyObject* v) {
        if (PyDict_Check(v)) {
            push(checked(PyDict_Items(v)), true);
        } else if (PyList_Check(v)) {
            push(checked(PyList_GetSlice(v, 0, PyList_GET_SIZE(v))), false);
        } else if (PyUnicode_Check(v)) {
            // One text adds at most 1, even when it names several files or both endings.
            if (lower_contains(v, ".jpg") || lower_contains(v, ".png")) ++total;
        }
    };
    enter(value.ptr());
    while (!stack.empty()) {
        Frame& top = stack.back();
        // A finished container is popped and the walk resumes in its parent at the position kept
        // in `next`.
        if (top.next >= PyList_GET_SIZE(top.items.ptr())) {
            stack.pop_back();
            continue;
        }
        PyObject* item = PyList_GET_ITEM(top.items.ptr(), top.next++);
        nb::object child;
        if (top.pairs) {
            PyObject* key = PyTuple_GET_ITEM(item, 0);
            child = nb::borrow(PyTuple_GET_ITEM(item, 1));
            // The key counts on its own, before its value is entered: {"imageUrl": "x.jpg"} gives
            // 2, one for the key and one for the text. An empty value under such a key adds
            // nothing.
            if (PyUnicode_Check(key) && lower_contains(key, "image") && q::truthy(child)) ++total;
        } else {
            child = nb::borrow(item);
        }
        enter(child.ptr());  // may grow the stack: `top` is not used after this
    }
    return checked(PyLong_FromLongLong(total));
}

// ---------------------------------------------------------------------------
// Coupons and current values

void add_coupon_fields(nb::handle row, nb::handle currency) {
    // The place in the list picks the label and the sign picks the meaning: above zero is an
    // amount of money, below zero a percentage. [-10, 500] gives couponOneTimePercent 10.0, and
    // couponSNSAmount from 500 together with its currency.
    q::require_dict(row, "row");
    const Names& n = names();
    nb::object coupon = keepa::get(row, n.coupon);
    if (!PyList_Check(coupon.ptr())) return;
    Currency c(currency);
    const char* labels[] = {"couponOneTime", "couponSNS"};
    for (Py_ssize_t i = 0; i < 2; ++i) {
        // The size is tested on each turn, so a list with one entry fills just the first label,
        // and entries past the second are ignored.
        if (i >= PyList_GET_SIZE(coupon.ptr())) continue;
        nb::object item = nb::borrow(PyList_GET_ITEM(coupon.ptr(), i));
        std::optional<double> number = keepa::parse_number(item.ptr());
        // Zero stands for no coupon and, like an entry that isn't a number, writes no key.
        if (!number || *number == 0) continue;
        nb::object label = nb::str(labels[i]);
        if (*number > 0) {
            // The parsed number is converted, not the raw entry, so an entry that had to be parsed
            // first reaches the money conversion as a float.
            nb::object amount = checked(PyFloat_FromDouble(*number));
            keepa::set(row, suffixed(label, "Amount").ptr(), c.money(amount.ptr()));
            keepa::set(row, suffixed(label, "Currency").ptr(), c.code());
        } else {
            keepa::set(row, suffixed(label, "Percent").ptr(), checked(PyFloat_FromDouble(std::fabs(*number))));
        }
    }
}

namespace {

// Too high an index gives None, but too low a one raises. With three elements, 5 gives None, -1
// reads the last element and -4 raises IndexError.
nb::object stats_value_at(nb::handle current, Py_ssize_t index) {
    if (!PyList_Check(current.ptr())) return nb::none();
    Py_ssize_t size = PyList_GET_SIZE(current.ptr());
    if (index >= size) return nb::none();
    if (index < 0) index += size;  // a negative index counts from the end, as a list index does
    if (index < 0) {
        PyErr_SetString(PyExc_IndexError, "list index out of range");
        throw nb::python_error();
    }
    return nb::borrow(PyList_GET_ITEM(current.ptr(), index));
}

// Finds a series by index and returns the value of its last complete point. Five entries in pairs
// give 5 / 2 * 2 - 2 + 1 = 3, the second point's value, and pass over the lone time stamp at 4.
// Six entries in threes give position 4.
nb::object latest_value_at(nb::handle csv, Py_ssize_t index) {
    nb::object series = stats_value_at(csv, index);
    if (!PyList_Check(series.ptr()) || PyList_GET_SIZE(series.ptr()) < 2) return nb::none();
    // The configuration lookup may run Python code that changes the series:
    // its size is read after it.
    Py_ssize_t tuple_size = series_for(index).tuple_size;
    Py_ssize_t size = PyList_GET_SIZE(series.ptr());
    // Rules out a division by zero below and a series too short for one whole point, which would
    // make the position negative.
    if (tuple_size < 1 || size < tuple_size) return nb::none();
    // The value of the last complete point: a trailing time stamp without
    // its value is never taken for the value.
    Py_ssize_t position = (size / tuple_size) * tuple_size - tuple_size + 1;
    // Reached with a tuple size of 1, where the position works out to the size itself because such
    // points hold no value.
    if (position >= size) return nb::none();
    return nb::borrow(PyList_GET_ITEM(series.ptr(), position));
}

// PyLong_AsSsize_t returns -1 both for a real -1 and on failure, so the error state has to be
// asked as well; an index too large for the type raises here.
Py_ssize_t index_of(nb::handle csv_index) {
    nb::object index = q::to_int(csv_index, "csv_index");
    Py_ssize_t i = PyLong_AsSsize_t(index.ptr());
    if (i == -1 && PyErr_Occurred()) throw nb::python_error();
    return i;
}

}  // namespace

nb::object stats_value(nb::handle current, nb::handle csv_index) { return stats_value_at(current, index_of(csv_index)); }

nb::object latest_csv_value(nb::handle csv, nb::handle csv_index) { return latest_value_at(csv, index_of(csv_index)); }

// Takes each current value from the statistics and falls back to the csv history where they have
// none. A field found in neither place gets no key.
void add_stats_current_fields(nb::handle row, nb::handle product, nb::handle currency) {
    q::require_dict(row, "row");
    q::require_dict(product, "product");
    const Names& n = names();
    nb::object stats = keepa::get(product, n.stats);
    // Stays None unless the statistics hold a real list, and stats_value_at answers None for that,
    // which sends every field to the csv fallback.
    nb::object current = nb::none();
    if (PyDict_Check(stats.ptr())) {
        nb::object listed = keepa::get(stats, n.current);
        if (PyList_Check(listed.ptr())) current = listed;
    }
    Currency c(currency);
    for (const CurrentField& field : CURRENT_FIELDS) {
        nb::object value = stats_value_at(current, field.index);
        // Only None triggers the fallback. A -1 in the current list is kept as the answer and
        // isn't replaced by an older value from the history.
        if (value.is_none()) value = latest_value_at(keepa::get(product, n.csv), field.index);
        if (value.is_none()) continue;
        nb::object key = nb::str(field.key);
        switch (series_for(field.index).kind) {
            case Kind::price:
            case Kind::shipping_price:
                keepa::set(row, key.ptr(), c.money(value.ptr()));
                keepa::set(row, suffixed(key, "Currency").ptr(), c.code());
                break;
            case Kind::rating: {
                std::optional<double> number = keepa::parse_number(value.ptr());
                // Ratings are stored in tenths, so 45 becomes 4.5. A negative or unreadable rating
                // still writes its key, with None.
                nb::object rating = (!number || *number < 0) ? nb::none() : checked(PyFloat_FromDouble(*number / 10));
                keepa::set(row, key.ptr(), rating);
                break;
            }
            default:
                // For the remaining kinds, such as ranks and counts, -1 becomes None under the
                // key, while other values are passed on unconverted.
                keepa::set(row, key.ptr(), equals_minus_one(value.ptr()) ? nb::none() : value);
        }
    }
}

}  // namespace tarvel
