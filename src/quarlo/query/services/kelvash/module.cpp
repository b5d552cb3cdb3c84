// Matches a free-text data question against the intents of a query catalog
// and returns a decision: one intent selected, several to ask the user
// about, or a fall back to a keyword search.
//
// The scoring is a pure function of its arguments: no file, clock,
// environment or state between calls, so the command line and the MCP tools
// get the same decision for the same input.
#include "quarlo/runtime.hpp"
#include "text.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace q = quarlo;
using namespace kelvash;

namespace {

const char* const MODULE = QUARLO_MODULE_PATH;

// Sent with every match, also when `selected` is None because the user still has to choose.
const char* const MATCH_INSTRUCTION =
    "后续构造查询时必须优先遵循 selected.intent_constraints 中的业务口径、规则和约束，"
    "再执行 query_metadata 字段校验；若约束与硬性查询铁律冲突，以硬性铁律为准。";
const char* const FALLBACK_INSTRUCTION = "catalog 未命中时应静默回退到本地关键词搜索，再按候选数量进行结构化确认。";

// Interned strings used on every call; made once and kept for the life of
// the process (never released, so nothing runs after the interpreter ends).
struct Names {
// Each X(name) becomes a member whose text is its own name: X(score) yields `score` holding
// "score". A new dictionary key needs just one entry in this list.
#define KELVASH_NAMES(X)                                                                                          \
    X(intents) X(version) X(intent_count) X(keywords) X(use_cases) X(use_case) X(scenario_description)            \
    X(scenario) X(intent_name) X(dataset_name) X(dataset_alias) X(priority) X(intent_code) X(table_id) X(notes) \
    X(default_filters) X(comparison_strategy) X(recommended_dimensions) X(recommended_metrics) X(select_columns) \
    X(query_rules) X(rules) X(constraints) X(query_constraints) X(field_rules) X(filter_rules) X(metric_rules)   \
    X(score) X(matched_terms) X(reason) X(intent_constraints) X(extra_rules) X(matched) X(query)                 \
    X(catalog_version) X(ask_user_question_required) X(fallback_required) X(fallback_reason)                     \
    X(fallback_query_keywords) X(candidates) X(selected) X(agent_instruction) X(min_score) X(ambiguous_delta)   \
    X(get)
#define KELVASH_DECLARE(name) nb::object name = intern(#name);
    KELVASH_NAMES(KELVASH_DECLARE)
#undef KELVASH_DECLARE
#undef KELVASH_NAMES
    nb::object hit = nb::str(" 命中 ");
    nb::object comma = nb::str(", ");
    nb::object semicolon = nb::str("；");
    nb::object empty = nb::str("");

    static nb::object intern(const char* text) { return nb::steal(PyUnicode_InternFromString(text)); }
};

// The first call creates Python strings and so needs the GIL. Module initialisation makes that
// call, before any match can run.
const Names& names() {
    static const Names* n = new Names();
    return *n;
}

// Scores and limits are compared as Python objects, so an option value beyond 64 bits still
// compares correctly. A failed comparison is raised, not read as false.
bool greater_equal(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GE);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// A dictionary argument that may be a subclass: the matcher reads intents
// with dict's own operations, so a subclass's overrides take part as they
// would for `intent.get(key)` and `key in intent`.
void require_mapping(nb::handle value, const char* arg) {
    if (!PyDict_Check(value.ptr())) q::raise_type_error(arg, "dict", value);
}

// A missing key and a stored None both come back as None; callers that must tell them apart use
// `has`. The exact-dict path gives the same answer as `dict.get` without a method call.
nb::object get(nb::handle mapping, nb::handle key) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* value = nullptr;
        if (PyDict_GetItemRef(mapping.ptr(), key.ptr(), &value) < 0) throw nb::python_error();
        return value ? nb::steal(value) : nb::none();
    }
    return checked(PyObject_CallMethodOneArg(mapping.ptr(), names().get.ptr(), key.ptr()));
}

bool has(nb::handle mapping, nb::handle key) {
    int r = PyDict_CheckExact(mapping.ptr()) ? PyDict_Contains(mapping.ptr(), key.ptr())
                                             : PySequence_Contains(mapping.ptr(), key.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// Raises KeyError for a missing key, so the callers here test with `has` first.
nb::object item(nb::handle mapping, nb::handle key) { return checked(PyObject_GetItem(mapping.ptr(), key.ptr())); }

// len(value) as an int.
nb::object count_of(nb::handle value) {
    Py_ssize_t size = PyObject_Size(value.ptr());
    if (size < 0) throw nb::python_error();
    return checked(PyLong_FromSsize_t(size));
}

// `a or b` for two values read from the intent.
nb::object either(nb::handle mapping, nb::handle first, nb::handle second) {
    // An empty first value counts as absent: with `use_cases` [] and `use_case` "sales" the result
    // is "sales". The second value is returned as it is, even when empty or None.
    nb::object value = get(mapping, first);
    return q::truthy(value) ? value : get(mapping, second);
}

void set(nb::dict& d, nb::handle key, nb::handle value) {
    if (PyDict_SetItem(d.ptr(), key.ptr(), value.ptr()) < 0) throw nb::python_error();
}

// ---------------------------------------------------------------------------
// Small rules

// int(value), or 0 when the conversion raises an ordinary error.
nb::object safe_int(nb::handle value) {
    // Follows Python's `int()`: "12" gives 12 and 7.9 gives 7, while None or "high" raises and
    // ends as 0.
    PyObject* result = PyNumber_Long(value.ptr());
    if (result) return nb::steal(result);
    // The constructor takes the pending error out of the interpreter, so returning 0 afterwards
    // leaves no stale error behind.
    nb::python_error error;
    if (!q::is_ordinary(error)) throw error;
    return nb::int_(0);
}

// None alone is replaced. Zero, "" and empty lists are kept, unlike in `either`.
nb::object value_or_default(nb::handle value, nb::handle fallback) {
    return nb::borrow(value.is_none() ? fallback : value);
}

// `value`, or a new empty T when it is None; the empty default is made only
// when it is used.
template <typename T>
nb::object or_new(nb::object value) {
    return value.is_none() ? T() : std::move(value);
}

// The string form of a field value, "" when the value is empty.
nb::object text_of(nb::handle value) { return q::truthy(value) ? q::py_str(value) : names().empty; }

// ---------------------------------------------------------------------------
// Intent scoring

struct Field {
    // Shown in the reason text and, from the fourth field on, also the key read from the intent.
    nb::object name;
    nb::object weight;
};

// One field that matched, with the values that earned points. A field without a hit gets no entry.
struct FieldHit {
    // Points into the table of `fields()`, which is neither freed nor changed after it is built,
    // so the pointer stays valid when hits are moved into a `Ranked`.
    const Field* field;
    std::vector<nb::object> values;  // string forms, in value order
};

// One instance is reused for all intents of a run; `score_intent` resets it and `Ranked` takes its
// hits away.
struct IntentScore {
    std::int64_t score = 0;
    std::vector<FieldHit> hits;
};

// The row order matters twice: it is the order of hits and reason parts, and `score_intent` treats
// rows 0 to 2 specially by index. Moving a row means changing that function too.
const std::vector<Field>& fields() {
    static const std::vector<Field>* f = [] {
        const Names& n = names();
        return new std::vector<Field>{
            {n.keywords, nb::int_(100)},     {n.use_cases, nb::int_(70)},    {n.scenario_description, nb::int_(40)},
            {n.intent_name, nb::int_(30)},   {n.dataset_name, nb::int_(30)}, {n.dataset_alias, nb::int_(30)},
        };
    }();
    return *f;
}

// Reused buffers of one scoring run.
struct Scratch {
    Text value;
    std::vector<TextView> tokens;
};

// Scores one value and adds its points to `out`. `hit` is null until the field's first scoring
// value creates the entry. Since an entry is added once per field, the vector cannot grow, and so
// move it, while `hit` is in use.
void score_value(nb::handle value, const Field& field, const Query& query, Scratch& scratch, IntentScore& out,
                 FieldHit*& hit) {
    // Field values are mostly exact str: their truth and string form need
    // no call into the interpreter.
    bool str = PyUnicode_CheckExact(value.ptr());
    if (str ? PyUnicode_GET_LENGTH(value.ptr()) == 0 : !q::truthy(value)) return;
    // The text as written is kept for the matched terms and the reason; its normalized form serves
    // the comparison alone.
    nb::object text = str ? nb::borrow(value) : q::py_str(value);
    normalize(text, scratch.value);
    if (scratch.value.empty()) return;
    TextMatch match = match_text(scratch.value, query, scratch.tokens);
    if (match.kind == TextMatch::none) return;
    nb::object points = text_score(match, field.weight);
    int overflow = 0;
    long long score = PyLong_AsLongLongAndOverflow(points.ptr(), &overflow);
    // -1 can be a real value or a failure, and the pending error tells which.
    if (score == -1 && PyErr_Occurred()) throw nb::python_error();
    // Points that are zero, negative or beyond 64 bits count as no hit, so every recorded value
    // has added at least 1 to the score.
    if (overflow || score <= 0) return;
    // Points add up across values and fields: two keywords earning 100 each and a name earning 30
    // make 230.
    out.score += score;
    if (!hit) hit = &out.hits.emplace_back(FieldHit{&field, {}});
    hit->values.push_back(std::move(text));
}

void score_intent(nb::handle intent, const Query& query, Scratch& scratch, IntentScore& out) {
    const Names& n = names();
    const std::vector<Field>& f = fields();
    // `out` still holds the previous intent's score, and its hits may have been moved from. Both
    // are reset before anything is added.
    out.score = 0;
    out.hits.clear();
    for (std::size_t i = 0; i < f.size(); ++i) {
        const Field& field = f[i];
        // Two fields have an older or shorter second key, tried when the first is empty. A hit
        // found under `use_case` or `scenario` is still reported under the main field's name.
        nb::object raw = i == 0   ? get(intent, n.keywords)
                         : i == 1 ? either(intent, n.use_cases, n.use_case)
                         : i == 2 ? either(intent, n.scenario_description, n.scenario)
                                  : get(intent, field.name);
        FieldHit* hit = nullptr;
        if (i < 2 && PyList_CheckExact(raw.ptr())) {
            // The size is read again on every round and each item is held by its own reference,
            // because turning an item into text can run Python code that changes the list.
            for (Py_ssize_t k = 0; k < PyList_GET_SIZE(raw.ptr()); ++k) {
                score_value(nb::borrow(PyList_GET_ITEM(raw.ptr(), k)), field, query, scratch, out, hit);
            }
        } else if (i < 2 && PyList_Check(raw.ptr())) {
            // A list subclass is walked through its own iterator, so an overridden `__iter__`
            // takes effect.
            nb::object it = checked(PyObject_GetIter(raw.ptr()));
            while (PyObject* element = PyIter_Next(it.ptr())) {
                score_value(nb::steal(element), field, query, scratch, out, hit);
            }
            // A null from PyIter_Next means either the end or an error; without this check a
            // failing iterator would look like a short list.
            if (PyErr_Occurred()) throw nb::python_error();
        } else {
            // Anything else is one value. A list in `scenario_description` or a name field is thus
            // scored by its string form as a whole, and so is a tuple of keywords.
            score_value(raw, field, query, scratch, out, hit);
        }
    }
    // The priority bonus needs a text hit first, so a high priority alone cannot lift an unrelated
    // intent above 0.
    if (out.score > 0) {
        nb::object priority = safe_int(get(intent, n.priority));
        int overflow = 0;
        long long p = PyLong_AsLongLongAndOverflow(priority.ptr(), &overflow);
        // The bonus runs from 0 to 10: priority 250 adds 2, 99 adds 0, 5000 adds 10 and -30 adds
        // 0. Overflow is handled first because the conversion then returns -1 even for a huge
        // positive number.
        p = overflow > 0 ? 1000 : overflow < 0 ? 0 : std::clamp<long long>(p, 0, 1000);
        out.score += p / 100;
    }
}

// Distinct values in the order they were first hit. A text found in both `keywords` and
// `intent_name` is listed once here, though it scored in both fields.
nb::list matched_terms(const std::vector<FieldHit>& hits) {
    nb::list terms;
    nb::object seen = checked(PySet_New(nullptr));
    for (const FieldHit& hit : hits) {
        for (const nb::object& value : hit.values) {
            if (PyUnicode_GET_LENGTH(value.ptr()) == 0) continue;
            int known = PySet_Contains(seen.ptr(), value.ptr());
            if (known < 0) throw nb::python_error();
            if (known) continue;
            if (PySet_Add(seen.ptr(), value.ptr()) < 0) throw nb::python_error();
            terms.append(value);
        }
    }
    return terms;
}

nb::list reason_parts(const std::vector<FieldHit>& hits) {
    const Names& n = names();
    nb::list parts;
    for (const FieldHit& hit : hits) {
        nb::list first;
        // At most three values per field are shown. Four keyword hits a, b, c and d give "keywords
        // 命中 a, b, c", while the score and the matched terms count all four.
        for (std::size_t i = 0; i < hit.values.size() && i < 3; ++i) first.append(hit.values[i]);
        nb::object joined = checked(PyUnicode_Join(n.comma.ptr(), first.ptr()));
        nb::object head = checked(PyUnicode_Concat(hit.field->name.ptr(), n.hit.ptr()));
        parts.append(checked(PyUnicode_Concat(head.ptr(), joined.ptr())));
    }
    return parts;
}

// ---------------------------------------------------------------------------
// Records

nb::dict intent_constraints(nb::handle intent) {
    const Names& n = names();
    // The fixed keys are present in every result, with None lists and mappings replaced by new
    // empty ones. Other values are the objects read from the intent, not copies, so editing them
    // can change the catalog.
    nb::dict out;
    set(out, n.scenario_description, either(intent, n.scenario_description, n.scenario));
    set(out, n.notes, get(intent, n.notes));
    set(out, n.default_filters, or_new<nb::list>(get(intent, n.default_filters)));
    set(out, n.comparison_strategy, or_new<nb::dict>(get(intent, n.comparison_strategy)));
    set(out, n.recommended_dimensions, or_new<nb::list>(get(intent, n.recommended_dimensions)));
    set(out, n.recommended_metrics, or_new<nb::list>(get(intent, n.recommended_metrics)));
    set(out, n.select_columns, or_new<nb::list>(get(intent, n.select_columns)));
    nb::dict extra;
    for (const nb::object* key : {&n.query_rules, &n.rules, &n.constraints, &n.query_constraints, &n.field_rules,
                                  &n.filter_rules, &n.metric_rules}) {
        // Presence decides here, not content: `rules` set to None is carried along as None, and an
        // absent key stays absent.
        if (has(intent, *key)) set(extra, *key, item(intent, *key));
    }
    set(out, n.extra_rules, extra);
    return out;
}

// The candidate record; `code` and `priority` are the intent's code as text
// and its priority read as an integer.
nb::dict candidate(nb::handle intent, nb::handle score, nb::handle terms, nb::handle reason, nb::handle code,
                   nb::handle priority) {
    const Names& n = names();
    // The name is forced to text, "" when empty, while alias, table id and dataset name pass
    // through as they are and may be None.
    nb::dict out;
    set(out, n.intent_code, code);
    set(out, n.intent_name, text_of(get(intent, n.intent_name)));
    set(out, n.dataset_alias, get(intent, n.dataset_alias));
    set(out, n.table_id, get(intent, n.table_id));
    set(out, n.dataset_name, get(intent, n.dataset_name));
    set(out, n.priority, priority);
    set(out, n.score, score);
    set(out, n.matched_terms, terms);
    set(out, n.reason, reason);
    set(out, n.intent_constraints, intent_constraints(intent));
    return out;
}

nb::list tokens_of(TextView text) {
    nb::list out;
    // Each view becomes a Python string at once, so the list does not depend on how long the text
    // behind `text` lives.
    for_each_token(text, [&](TextView token) { out.append(to_str(token)); });
    return out;
}

nb::list fallback_keywords(nb::handle query) {
    Text normalized;
    normalize(query, normalized);
    nb::list keywords = tokens_of(normalized);
    // A query that yields no token is used whole, so the keyword list has at least one entry.
    if (nb::len(keywords) == 0) keywords.append(query.attr("strip")());
    return keywords;
}

nb::dict fallback_result(nb::handle query, nb::handle reason, nb::handle catalog) {
    const Names& n = names();
    // Has the keys of a successful match plus `fallback_query_keywords`, so callers can read both
    // kinds alike. Without an `intent_count` in the catalog the count is 0 here, whereas a match
    // counts the intents.
    nb::dict out;
    set(out, n.matched, nb::bool_(false));
    set(out, n.query, query);
    set(out, n.catalog_version, get(catalog, n.version));
    set(out, n.intent_count, has(catalog, n.intent_count) ? item(catalog, n.intent_count) : nb::int_(0));
    set(out, n.ask_user_question_required, nb::bool_(false));
    set(out, n.fallback_required, nb::bool_(true));
    set(out, n.fallback_reason, reason);
    set(out, n.fallback_query_keywords, fallback_keywords(query));
    set(out, n.candidates, nb::list());
    set(out, n.selected, nb::none());
    set(out, n.agent_instruction, nb::str(FALLBACK_INSTRUCTION));
    return out;
}

// ---------------------------------------------------------------------------
// The decision

// An intent that reached the minimum score, with what its candidate record
// needs. Records are made for the candidates only: the others would be
// dropped unseen after the sort.
struct Ranked {
    // Moves the hits out of `scored`, which must not be read again until `score_intent` has
    // refilled it. Priority and code are converted here once, so sorting neither looks up keys nor
    // meets conversion errors.
    Ranked(nb::handle intent, IntentScore& scored)
        : score(scored.score),
          intent(nb::borrow(intent)),
          priority(safe_int(get(intent, names().priority))),
          code(text_of(get(intent, names().intent_code))),
          hits(std::move(scored.hits)) {
        // A 64-bit copy lets most comparisons in the sort avoid Python integers. When the flag is
        // not 0 this number means nothing and `priority` has to be compared instead.
        small_priority = PyLong_AsLongLongAndOverflow(priority.ptr(), &priority_overflow);
    }

    // Called after the sort, and just for the intents inside the ambiguity window.
    nb::dict record() const {
        nb::object reason = checked(PyUnicode_Join(names().semicolon.ptr(), reason_parts(hits).ptr()));
        return candidate(intent, nb::int_(score), matched_terms(hits), reason, code, priority);
    }

    std::int64_t score;
    nb::object intent;
    // The full priority, not the clamped one used for the bonus: 2000 and 1000 both add 10 points,
    // but at equal scores 2000 ranks first.
    nb::object priority;
    nb::object code;
    std::vector<FieldHit> hits;
    long long small_priority = 0;
    int priority_overflow = 0;  // -1 or +1 when the priority is beyond 64 bits
};

// Score descending, priority descending, intent code ascending by code
// point; the sort is stable, so full ties keep catalog order.
bool ranks_before(const Ranked& a, const Ranked& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.priority_overflow == 0 && b.priority_overflow == 0) {
        if (a.small_priority != b.small_priority) return a.small_priority > b.small_priority;
    } else if (a.priority_overflow != b.priority_overflow) {
        // The flags order themselves: 2**70 has +1, 5 has 0 and -2**70 has -1, so the larger flag
        // ranks first.
        return a.priority_overflow > b.priority_overflow;
    } else if (PyObject_RichCompareBool(a.priority.ptr(), b.priority.ptr(), Py_NE) == 1) {
        // Both priorities lie beyond 64 bits on the same side, so the Python integers themselves
        // are compared.
        return PyObject_RichCompareBool(a.priority.ptr(), b.priority.ptr(), Py_GT) == 1;
    }
    // Codes compare as text, not as numbers: "A10" comes before "A2".
    return PyUnicode_Compare(a.code.ptr(), b.code.ptr()) < 0;
}

// Scores each intent, drops those below the minimum, sorts the rest and keeps those close to the
// best. One left is selected; with two or more the user is to be asked.
nb::object match_catalog_intents(nb::handle catalog, nb::handle query, nb::handle options) {
    q::require_dict(catalog, "catalog");
    q::require_str(query, "query");
    const Names& n = names();
    // None or any other falsy value stands for the default options.
    nb::object opts = q::truthy(options) ? nb::borrow(options) : q::global(q::module_of(MODULE), "IntentMatchOptions")();

    Text normalized;
    normalize(query, normalized);
    // Checked before the catalog is looked at, so a blank query raises even when there are no
    // intents.
    if (normalized.empty()) q::raise(PyExc_ValueError, "query 不能为空");

    nb::object intents = get(catalog, n.intents);
    // A missing key, a value that is not a list and an empty list all give the same fallback, not
    // an error.
    if (!PyList_Check(intents.ptr()) || !q::truthy(intents)) return fallback_result(query, nb::str("empty_catalog"), catalog);

    // `normalized` is moved from here and must not be used below.
    const Query parsed(std::move(normalized));
    Scratch scratch;
    IntentScore scored;
    nb::object min_score;
    std::vector<Ranked> records;
    nb::object it = checked(PyObject_GetIter(intents.ptr()));
    while (PyObject* element = PyIter_Next(it.ptr())) {
        nb::object intent = nb::steal(element);
        // Entries that are not dictionaries are skipped, yet they still count in `intent_count`
        // when the catalog gives no number of its own.
        if (!PyDict_Check(intent.ptr())) continue;
        score_intent(intent, parsed, scratch, scored);
        nb::object score = nb::int_(scored.score);
        // Read once, at the first intent that needs it, and reused for the rest.
        if (!min_score.is_valid()) min_score = opts.attr(n.min_score);
        // The limit is inclusive and the score contains the priority bonus: with a minimum of 30,
        // hits worth 28 and priority 300 give 31 and pass. A minimum of 0 or less lets intents
        // without any hit through.
        if (!greater_equal(score, min_score)) continue;
        // Must happen before the next round, which clears `scored`.
        records.emplace_back(intent, scored);
    }
    // Tells a failed iteration from a finished one; otherwise the decision would rest on part of
    // the catalog.
    if (PyErr_Occurred()) throw nb::python_error();
    if (records.empty()) return fallback_result(query, nb::str("no_intent_match"), catalog);

    std::stable_sort(records.begin(), records.end(), ranks_before);

    // A negative window counts as none, so the top record always stays.
    nb::object delta = opts.attr(n.ambiguous_delta);
    nb::object zero = nb::int_(0);
    if (!greater_equal(delta, zero)) delta = zero;
    // With a best score of 120 and a window of 20 the threshold is 100: a score of 100 is still a
    // candidate and 99 is not. Python arithmetic keeps very large windows from overflowing.
    nb::object threshold = checked(PyNumber_Subtract(nb::int_(records.front().score).ptr(), delta.ptr()));
    // The best record is in by definition. Scores only fall from there, so the first one under the
    // threshold ends the search. The distance is measured from the best score, not from the
    // neighbour.
    std::size_t within = 1;
    while (within < records.size() && greater_equal(nb::int_(records[within].score), threshold)) ++within;
    nb::list candidates;
    for (std::size_t i = 0; i < within; ++i) candidates.append(records[i].record());
    bool ask = within >= 2;

    // When one candidate remains, `selected` is the same dictionary as the first entry of
    // `candidates`, so a change to one shows in the other.
    nb::dict out;
    set(out, n.matched, nb::bool_(true));
    set(out, n.query, query);
    set(out, n.catalog_version, get(catalog, n.version));
    set(out, n.intent_count,
        has(catalog, n.intent_count) ? item(catalog, n.intent_count) : count_of(intents));
    set(out, n.ask_user_question_required, nb::bool_(ask));
    set(out, n.fallback_required, nb::bool_(false));
    set(out, n.fallback_reason, nb::none());
    set(out, n.candidates, candidates);
    set(out, n.selected, ask ? nb::none() : nb::object(candidates[0]));
    set(out, n.agent_instruction, nb::str(MATCH_INSTRUCTION));
    return out;
}

}  // namespace

NB_MODULE(kelvash, m) {
    m.doc() = "Free-text data questions matched against the intents of a query catalog.";
    // Builds the shared strings and then the field table, which takes its names from them, at
    // import and not during the first match.
    names();
    fields();
    // The defaults demand 30 points and treat intents within 20 points of the best as ambiguous.
    // `match_catalog_intents` finds this class by its name in the module.
    q::Record(m, "IntentMatchOptions")
        .field("min_score", "int", nb::int_(30))
        .field("ambiguous_delta", "int", nb::int_(20))
        .frozen()
        .doc("Scoring knobs for catalog intent matching.")
        .build();
    m.attr("_TOKEN_PATTERN") = q::import_attr("re", "compile")(nb::str("[A-Za-z0-9_]+|[\\u4e00-\\u9fff]{2,}"));

    m.def("match_catalog_intents", &match_catalog_intents, q::arg("catalog"), q::arg("query"), nb::kw_only(),
          q::arg("options") = nb::none(), "Match a natural language query against catalog intents.");

    m.def(
        "_normalize",
        [](nb::handle value) {
            q::require_str(value, "value");
            Text out;
            normalize(value, out);
            return to_str(out);
        },
        q::arg("value"));
    m.def(
        "_tokens",
        [](nb::handle value) {
            q::require_str(value, "value");
            // Splits the text as given, whereas `fallback_keywords` normalizes it first.
            return tokens_of(code_points(value));
        },
        q::arg("value"));
    m.def(
        "_match_text_score",
        [](nb::handle candidate_text, nb::handle query, nb::handle weight) {
            q::require_str(candidate_text, "candidate");
            q::require_str(query, "query");
            nb::object w = q::to_int(weight, "weight");
            // Neither text is normalized here, so callers must pass the forms that `_normalize`
            // returns to get the result a full match would.
            const Query parsed(code_points(query));
            std::vector<TextView> scratch;
            // Returned unfiltered, without the test for positive points within 64 bits that
            // `score_value` applies.
            return text_score(match_text(code_points(candidate_text), parsed, scratch), w);
        },
        q::arg("candidate"), q::arg("query"), q::arg("weight"));
    m.def(
        "_score_intent",
        [](nb::handle intent, nb::handle normalized_query) {
            require_mapping(intent, "intent");
            q::require_str(normalized_query, "normalized_query");
            // Taken as already normalized, as the argument's name says; a raw query can score
            // differently than in `match_catalog_intents`.
            const Query parsed(code_points(normalized_query));
            Scratch scratch;
            IntentScore scored;
            score_intent(intent, parsed, scratch, scored);
            // The score includes the priority bonus, and no minimum is applied: an intent without
            // hits gives 0 and two empty lists.
            return nb::make_tuple(nb::int_(scored.score), matched_terms(scored.hits), reason_parts(scored.hits));
        },
        q::arg("intent"), q::arg("normalized_query"));
    m.def("_safe_int", &safe_int, q::arg("value"));
    m.def(
        "_candidate",
        [](nb::handle intent, nb::handle score, nb::handle terms, nb::handle reason) {
            require_mapping(intent, "intent");
            nb::object s = q::to_int(score, "score");
            q::require_list(terms, "matched_terms");
            q::require_str(reason, "reason");
            // Code and priority are read from the intent by the same conversions `Ranked` uses, so
            // both ways produce the same record.
            return candidate(intent, s, terms, reason, text_of(get(intent, names().intent_code)),
                             safe_int(get(intent, names().priority)));
        },
        nb::kw_only(), q::arg("intent"), q::arg("score"), q::arg("matched_terms"), q::arg("reason"));
    m.def(
        "_intent_constraints",
        [](nb::handle intent) {
            require_mapping(intent, "intent");
            return intent_constraints(intent);
        },
        q::arg("intent"), "Carry all intent-provided query guidance to downstream callers.");
    m.def("_value_or_default", &value_or_default, q::arg("value"), q::arg("default"));
    m.def(
        "_fallback_keywords",
        [](nb::handle query) {
            q::require_str(query, "query");
            return fallback_keywords(query);
        },
        q::arg("query"));
    m.def(
        "_fallback_result",
        [](nb::handle query, nb::handle reason, nb::handle catalog) {
            // The checks sit in this wrapper because `match_catalog_intents` has already checked
            // query and catalog when it calls `fallback_result` directly.
            q::require_str(query, "query");
            q::require_str(reason, "reason");
            q::require_dict(catalog, "catalog");
            return fallback_result(query, reason, catalog);
        },
        nb::kw_only(), q::arg("query"), q::arg("reason"), q::arg("catalog"));
}
