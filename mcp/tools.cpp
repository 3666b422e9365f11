/*
 * Turns tovrin-ek's command table into tool descriptions and translates between a tools/call and
 * one run of a command. toolList builds the descriptions once, joining a command's row with its
 * option texts and its answer schema. For a call, commandOptions checks the arguments and lays
 * them out as a command line, and callResult turns the ended run into a result. The declared
 * schema and the result both name a list answer through listKey, so the two agree. commandOptions
 * must be given a name for which isTool holds.
 */
#include "mcp/tools.h"

#include <algorithm>
#include <array>

#include "ek/commands.h"

namespace mcp {
namespace {

// The command table without its bodies. It is read only while compiling,
// so this program links none of them and none of the store.
struct Source {
    std::string_view word, options, title, description;
    ek::Effect effect;
    bool idempotent;
};
// The array takes its size from the command table, so a command added there becomes a tool without
// a change here.
constexpr auto sources = [] {
    std::array<Source, std::size(ek::commandTable)> tools{};
    for (size_t i = 0; i < tools.size(); ++i) {
        const ek::Command& command = ek::commandTable[i];
        tools[i] = {command.word, command.options, command.title, command.description, command.effect,
                    command.idempotent};
    }
    return tools;
}();

// The pointer leads into the static array and stays valid; null means that no command has this
// word.
const Source* source(std::string_view tool) {
    auto found = std::find_if(sources.begin(), sources.end(), [tool](const Source& s) { return s.word == tool; });
    return found == sources.end() ? nullptr : &*found;
}

// The search result is dereferenced unchecked, so the name must come from a command's own option
// list.
const ek::OptionText& optionText(std::string_view name) {
    // Every option has its text: the command table checks it while compiling.
    return *std::find_if(std::begin(ek::optionTable), std::end(ek::optionTable),
                         [name](const ek::OptionText& option) { return option.name == name; });
}

constexpr std::string_view dateForms =
    "A date is an instant, YYYY-MM-DDTHH:MM:SS followed by Z, +HH:MM or -HH:MM (2025-03-01T08:30:00Z), or a day, "
    "YYYY-MM-DD, which stands for the local midnight at its start; nothing else is a date.";
constexpr std::string_view datePattern =
    "^[0-9]{4}-[0-9]{2}-[0-9]{2}(T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2}))?$";

// The key under which a tool's structured result holds a list answer.
std::string listKey(std::string_view word) {
    // A command word such as add-event gives the key add_event.
    std::string key(word);
    std::replace(key.begin(), key.end(), '-', '_');
    return key;
}

const Json& answerSchema(std::string_view word) {
    // Parsing waits for the first call because answerSchemas is a vector defined in another source
    // file: a namespace-scope constant here could be initialized before it and find it empty.
    static const auto parsed = [] {
        std::vector<std::pair<std::string_view, Json>> schemas;
        for (const auto& [name, text] : answerSchemas) schemas.emplace_back(name, Json::parse(text));
        return schemas;
    }();
    // The word must have an entry in answerSchemas, as the result of the search is used unchecked.
    return std::find_if(parsed.begin(), parsed.end(), [word](const auto& schema) { return schema.first == word; })
        ->second;
}

// The answer's schema; a list answer is held under one key of an object,
// since a structured result is an object.
Json outputSchema(std::string_view word) {
    // This is a copy, so the changes made for a list answer leave the shared parsed schema as it
    // was.
    Json answer = answerSchema(word);
    if (answer["type"] != "array") return answer;
    Json list = answer;
    // The dialect is declared once, on the wrapping object, and so is taken off the list schema
    // nested within it.
    list.erase("$schema");
    return {{"$schema", answer["$schema"]},
            {"title", answer["title"]},
            {"type", "object"},
            {"properties", {{listKey(word), list}}},
            {"required", {listKey(word)}},
            {"additionalProperties", false}};
}

Json tool(const Source& source) {
    Json properties = Json::object(), required = Json::array();
    bool dates = false;
    // One pass over the options fills both the properties and the list of required names, and
    // notes whether the tool takes a date.
    ek::forEachOption(source.options, [&](std::string_view name, bool isRequired) {
        const ek::OptionText& text = optionText(name);
        Json property = {{"type", "string"}, {"description", text.description}};
        if (text.date) {
            property["description"] = std::string(text.description) + " A date (see the tool's description).";
            property["pattern"] = datePattern;
            dates = true;
        }
        properties[std::string(name)] = property;
        if (isRequired) required.push_back(name);
    });
    Json input = {{"type", "object"}, {"properties", properties}, {"additionalProperties", false}};
    if (!required.empty()) input["required"] = required;

    std::string description(source.description);
    // The date forms are spelled out once in the tool's description; each date option refers to
    // them there.
    if (dates) description += std::string(" ") + std::string(dateForms);
    Json annotations = {{"title", source.title}, {"readOnlyHint", source.effect == ek::Effect::reads}, {"openWorldHint", false}};
    // These two hints have a meaning only for a tool that is not read-only, so a reading command
    // leaves them out.
    if (source.effect != ek::Effect::reads) {
        annotations["destructiveHint"] = source.effect == ek::Effect::changes;
        annotations["idempotentHint"] = source.idempotent;
    }
    return {{"name", source.word},           {"title", source.title},
            {"description", description},    {"inputSchema", input},
            {"outputSchema", outputSchema(source.word)}, {"annotations", annotations}};
}

// Names a value's type for an error message. The value must not be a string: the default branch
// stands for the number types and would call a string a number.
std::string kind(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "a boolean";
        case Json::value_t::object: return "an object";
        case Json::value_t::array: return "an array";
        default: return "a number";
    }
}

}  // namespace

const Json& toolList() {
    static const Json tools = [] {
        Json list = Json::array();
        for (const Source& source : sources) list.push_back(tool(source));
        return list;
    }();
    return tools;
}

bool isTool(std::string_view name) { return source(name) != nullptr; }

std::variant<std::vector<std::string>, std::string> commandOptions(std::string_view name, const Json& arguments) {
    const Source& command = *source(name);
    std::vector<std::string> keys;
    ek::forEachOption(command.options, [&keys](std::string_view option, bool) { keys.push_back("--" + std::string(option)); });
    // The items come in key order, so of several bad arguments the one whose key sorts first is
    // reported.
    for (const auto& [key, value] : arguments.items()) {
        if (std::find(keys.begin(), keys.end(), "--" + key) == keys.end())
            return "tovrin-mcp: " + std::string(name) + " takes no argument '" + key + "'";
        if (!value.is_string())
            return "tovrin-mcp: the argument '" + key + "' must be a string, not " + kind(value);
        const std::string& text = value.get_ref<const std::string&>();
        // A command line cannot hold these: the value would be cut short, or
        // read as the key of an option.
        if (text.find('\0') != std::string::npos)
            return "tovrin-mcp: the argument '" + key + "' cannot hold the character U+0000";
        // The whole text is compared, so with an option named end the value "--end" is refused
        // while "--end of term" passes.
        if (std::find(keys.begin(), keys.end(), text) != keys.end())
            return "tovrin-mcp: the argument '" + key + "' cannot be '" + text + "', which " + std::string(name) +
                   " would read as the key of an option";
    }
    std::vector<std::string> options;
    // Walking the keys rather than the arguments gives a fixed order however the caller arranged
    // them; substr(2) takes off the leading "--" to get the argument's name.
    for (const std::string& key : keys) {
        auto value = arguments.find(key.substr(2));
        if (value == arguments.end()) continue;
        options.push_back(key);
        options.push_back(value->get<std::string>());
    }
    return options;
}

Json toolError(const std::string& message) {
    // The extra braces matter: the inner pairs form one object, and the list around it makes
    // "content" an array of one item.
    return {{"content", {{{"type", "text"}, {"text", message}}}}, {"isError", true}};
}

Json callResult(std::string_view tool, const Outcome& outcome) {
    std::string command = "tovrin-ek " + std::string(tool);
    if (!outcome.exited) return toolError("tovrin-mcp: " + command + " was ended by signal " + std::to_string(outcome.signal));
    if (outcome.status != 0) {
        // The command's own error text is passed on without its final newline; a message is made
        // up from the status only when that leaves nothing.
        std::string message = outcome.err;
        if (message.ends_with('\n')) message.pop_back();
        if (message.empty()) message = "tovrin-mcp: " + command + " ended with status " + std::to_string(outcome.status);
        return toolError(message);
    }
    // With exceptions turned off, text that does not parse comes back as a discarded value, which
    // the next test turns into a tool error.
    Json answer = Json::parse(outcome.out, nullptr, false);
    if (answer.is_discarded() || !(answer.is_object() || answer.is_array()))
        return toolError("tovrin-mcp: the answer of " + command + " is not a JSON document");
    // A list is wrapped under the key that outputSchema declares; the text content below keeps the
    // output exactly as printed, unwrapped.
    Json structured = answer.is_array() ? Json{{listKey(tool), std::move(answer)}} : std::move(answer);
    return {{"content", {{{"type", "text"}, {"text", outcome.out}}}},
            {"structuredContent", std::move(structured)},
            {"isError", false}};
}

}  // namespace mcp
