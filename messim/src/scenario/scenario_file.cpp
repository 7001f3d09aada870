/*
 * Converts a scenario between TOML text and the Scenario struct, in both directions. read_file
 * loads the text, read_text parses it, and a Reader walks the tables section by section, stopping
 * at the first thing wrong with a ScenarioError that carries its place. Whether a unit's product
 * exists and its step is on the route isn't checked here. write_file leaves out values equal to
 * the defaults that Reader fills in, so a default changed on one side must change on the other.
 */
#include <toml++/toml.h>

#include <algorithm>
#include <fstream>
#include <initializer_list>
#include <sstream>

#include "mesdb/fault_rules.h"
#include "scenario/scenario.h"
#include "text/compare.h"

namespace messim::scenario {
namespace {

// Reads one file, remembering its name for the messages.
class Reader {
public:
    explicit Reader(std::string path) : path_(std::move(path)) {}

    Scenario read(const toml::table& root) {
        // Comes first because entries takes an absent section for an empty one: a misspelt
        // [[unit]] would otherwise be dropped without a word.
        only_keys(root, "the file", {"products", "units", "logins", "faults"});
        Scenario s;
        for (const toml::table* t : entries(root, "products")) s.products.push_back(product(*t));
        for (const toml::table* t : entries(root, "units")) {
            for (Unit& u : units(*t)) s.units.push_back(std::move(u));
        }
        for (const toml::table* t : entries(root, "logins")) {
            // The new local hides the method of the same name, hence `this->`.
            Login login = this->login(*t);
            for (const Login& other : s.logins) {
                // Before `::` only namespaces, types and templates are looked up, so `text` is the
                // namespace here and not the method text().
                if (text::iequals(other.user, login.user)) fail(*t, "logins: " + login.user + " is listed twice");
            }
            s.logins.push_back(std::move(login));
        }
        for (const toml::table* t : entries(root, "faults")) {
            Fault f = fault(*t);
            for (const Fault& other : s.faults) {
                // A procedure may have several faults as long as their kinds differ. Both
                // procedures have been through mesdb::procedure_name in fault(), so its results
                // are compared, not the file's spellings.
                if (other.fault.procedure == f.fault.procedure && other.fault.kind == f.fault.kind) {
                    fail(*t, "faults: " + f.fault.procedure + " has two " + f.fault.kind + " faults");
                }
            }
            s.faults.push_back(std::move(f));
        }
        return s;
    }

    // Public because read_text reports syntax errors through it too, before there is a table to
    // read.
    [[noreturn]] void fail(const toml::source_region& at, const std::string& what) const {
        throw ScenarioError(where(path_, Place{at.begin.line, at.begin.column}) + what);
    }
    [[noreturn]] void fail(const toml::node& at, const std::string& what) const { fail(at.source(), what); }

private:
    // The tables of an array of tables ([[name]]), none when it is absent.
    std::vector<const toml::table*> entries(const toml::table& root, std::string_view name) {
        // The pointers lead into `root` and hold only while it lives; read_text keeps it alive for
        // the whole read.
        std::vector<const toml::table*> out;
        const toml::node* node = root.get(name);
        if (!node) return out;
        const toml::array* array = node->as_array();
        if (!array) fail(*node, std::string(name) + " must be an array of tables: [[" + std::string(name) + "]]");
        for (const toml::node& item : *array) {
            const toml::table* t = item.as_table();
            if (!t) fail(item, std::string(name) + ": each entry must be a table");
            out.push_back(t);
        }
        return out;
    }

    void only_keys(const toml::table& t, std::string_view what, std::initializer_list<std::string_view> allowed) {
        for (auto&& [key, value] : t) {
            if (std::find(allowed.begin(), allowed.end(), key.str()) != allowed.end()) continue;
            std::string names;
            for (std::string_view a : allowed) names += (names.empty() ? "" : ", ") + std::string(a);
            // To this check password is an unknown key like any other; it gets its own message so
            // that the writer is pointed to password_env.
            if (key.str() == "password") {
                fail(key.source(), std::string(what) +
                                       ": a password is never written in a scenario file; name the environment "
                                       "variable that holds it with password_env");
            }
            fail(key.source(), std::string(what) + ": unknown key \"" + std::string(key.str()) + "\" (" + names + ")");
        }
    }

    // An absent key gives nullopt but one of the wrong type is an error, so the value_or defaults
    // in the callers can't hide a mistyped value. An empty string passes.
    std::optional<std::string> optional_text(const toml::table& t, std::string_view what, std::string_view key) {
        const toml::node* node = t.get(key);
        if (!node) return std::nullopt;
        const auto* text = node->as_string();
        if (!text) fail(*node, std::string(what) + ": " + std::string(key) + " must be a string");
        return text->get();
    }

    std::string text(const toml::table& t, std::string_view what, std::string_view key) {
        std::optional<std::string> value = optional_text(t, what, key);
        // A missing key has no place of its own, so this message points to the table; the one for
        // an empty value points to the value.
        if (!value) fail(t, std::string(what) + ": " + std::string(key) + " is missing");
        if (value->empty()) fail(*t.get(key), std::string(what) + ": " + std::string(key) + " is empty");
        return *value;
    }

    std::optional<std::int64_t> integer(const toml::table& t, std::string_view what, std::string_view key) {
        const toml::node* node = t.get(key);
        if (!node) return std::nullopt;
        // Takes TOML integers alone: 5.0 is a float and is refused.
        const auto* n = node->as_integer();
        if (!n) fail(*node, std::string(what) + ": " + std::string(key) + " must be an integer");
        return n->get();
    }

    std::vector<std::string> texts(const toml::table& t, std::string_view what, std::string_view key) {
        const toml::node* node = t.get(key);
        if (!node) fail(t, std::string(what) + ": " + std::string(key) + " is missing");
        const toml::array* array = node->as_array();
        if (!array) fail(*node, std::string(what) + ": " + std::string(key) + " must be an array of strings");
        std::vector<std::string> out;
        for (const toml::node& item : *array) {
            const auto* text = item.as_string();
            if (!text) fail(item, std::string(what) + ": " + std::string(key) + " must be an array of strings");
            out.push_back(text->get());
        }
        if (out.empty()) fail(*node, std::string(what) + ": " + std::string(key) + " is empty");
        return out;
    }

    static Place place(const toml::node& n) { return {n.source().begin.line, n.source().begin.column}; }

    Product product(const toml::table& t) {
        only_keys(t, "products", {"code", "name", "steps"});
        // Braced initializers are evaluated left to right, so when both code and steps are missing
        // it is code that gets reported.
        return Product{place(t), text(t, "products", "code"), optional_text(t, "products", "name").value_or(""),
                       texts(t, "products", "steps")};
    }

    std::vector<Unit> units(const toml::table& t) {
        only_keys(t, "units", {"serial", "serials", "product", "work_order", "step", "state"});
        // A pattern for every unit of the table: all but the serial is filled in once and then
        // copied. With serials = ["A1", "A2"] and product = "P", two units come out that share
        // product, state and place, so a later message about A2 points to the table they came
        // from.
        Unit u;
        u.place = place(t);
        u.product = text(t, "units", "product");
        u.work_order = optional_text(t, "units", "work_order").value_or("");
        u.step = optional_text(t, "units", "step");
        u.state = optional_text(t, "units", "state").value_or("active");
        if (u.state != "active" && u.state != "on hold" && u.state != "finished") {
            // The default "active" passes the test, so a state that fails it was written in the
            // table and get can't return null.
            fail(*t.get("state"), "units: state is \"active\", \"on hold\" or \"finished\", not \"" + u.state + "\"");
        }
        // from_store leaves the step out for finished units, so a file written from a store passes
        // this rule.
        if (u.state == "finished" && u.step) fail(*t.get("step"), "units: a finished unit has no step");
        const bool one = t.contains("serial"), many = t.contains("serials");
        // Equal means both keys or neither, and both cases are refused.
        if (one == many) fail(t, "units: give either serial or serials (a list)");
        std::vector<std::string> serials = one ? std::vector<std::string>{text(t, "units", "serial")}
                                               : texts(t, "units", "serials");
        std::vector<Unit> out;
        for (std::string& serial : serials) {
            out.push_back(u);
            out.back().serial = std::move(serial);
        }
        return out;
    }

    Login login(const toml::table& t) {
        only_keys(t, "logins", {"user", "password_env"});
        return Login{place(t), text(t, "logins", "user"), text(t, "logins", "password_env")};
    }

    Fault fault(const toml::table& t) {
        only_keys(t, "faults", {"procedure", "kind", "delay_ms", "number", "code", "text"});
        // The numbers stay optional, so a 0 in the file reaches fault_problem as 0 and not as an
        // absent key.
        mesdb::Fault f{mesdb::procedure_name(text(t, "faults", "procedure")), text(t, "faults", "kind"),
                     integer(t, "faults", "delay_ms"), integer(t, "faults", "number"), integer(t, "faults", "code"),
                     optional_text(t, "faults", "text")};
        if (std::string problem = mesdb::fault_problem(f); !problem.empty()) fail(t, "faults: " + problem);
        return Fault{place(t), std::move(f)};
    }

    std::string path_;
};

// A string as TOML writes it: quoted and escaped.
std::string toml_value(const std::string& text) {
    std::ostringstream out;
    // Naming this one flag replaces the formatter's default set, so literal and multi-line strings
    // are off: the value stays on one line in double quotes, with non-ASCII characters kept as
    // they are.
    out << toml::toml_formatter{toml::value<std::string>{text}, toml::format_flags::allow_unicode_strings};
    return out.str();
}

std::string toml_list(const std::vector<std::string>& items) {
    std::string out = "[";
    // `out` is longer than 1 once an item follows the bracket, which is when a comma is due: a and
    // b give ["a", "b"].
    for (const std::string& item : items) out += (out.size() > 1 ? ", " : "") + toml_value(item);
    return out + "]";
}

}  // namespace

Scenario read_file(const std::string& path) {
    // Binary, so that the parser gets the file's bytes without newline translation.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ScenarioError(path + ": cannot be read");
    std::stringstream text;
    text << in.rdbuf();
    return read_text(text.str(), path);
}

Scenario read_text(const std::string& text, const std::string& name) {
    toml::table root;
    try {
        root = toml::parse(text, name);
    } catch (const toml::parse_error& e) {
        // fail never returns, so `root` holds a parsed document by the time Reader::read gets it.
        Reader(name).fail(e.source(), std::string(e.description()));
    }
    return Reader(name).read(root);
}

void write_file(std::ostream& out, const Scenario& s) {
    out << "# A messim scenario: create a database from it with\n"
           "#   messim --db FILE init --scenario THIS-FILE\n"
           "# Each login's password comes from the environment variable that password_env names.\n";
    for (const Product& p : s.products) {
        out << "\n[[products]]\ncode = " << toml_value(p.code) << "\n";
        // An absent name reads back as empty, so leaving it out loses nothing. The same goes for
        // work_order, and for the state "active".
        if (!p.name.empty()) out << "name = " << toml_value(p.name) << "\n";
        out << "steps = " << toml_list(p.steps) << "\n";
    }
    for (const Unit& u : s.units) {
        // Each unit gets its own table, even one that came from a serials list: the data survives
        // a round trip, the layout doesn't.
        out << "\n[[units]]\nserial = " << toml_value(u.serial) << "\nproduct = " << toml_value(u.product) << "\n";
        if (!u.work_order.empty()) out << "work_order = " << toml_value(u.work_order) << "\n";
        if (u.step) out << "step = " << toml_value(*u.step) << "\n";
        if (u.state != "active") out << "state = " << toml_value(u.state) << "\n";
    }
    for (const Login& l : s.logins) {
        out << "\n[[logins]]\nuser = " << toml_value(l.user) << "\npassword_env = " << toml_value(l.password_env)
            << "\n";
    }
    for (const Fault& f : s.faults) {
        out << "\n[[faults]]\nprocedure = " << toml_value(f.fault.procedure) << "\nkind = " << toml_value(f.fault.kind)
            << "\n";
        // Tests whether there is a value, not whether it is non-zero: a delay of 0 is written out.
        if (f.fault.delay_ms) out << "delay_ms = " << *f.fault.delay_ms << "\n";
        if (f.fault.number) out << "number = " << *f.fault.number << "\n";
        if (f.fault.code) out << "code = " << *f.fault.code << "\n";
        if (f.fault.text) out << "text = " << toml_value(*f.fault.text) << "\n";
    }
}

}  // namespace messim::scenario
