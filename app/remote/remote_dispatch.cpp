/*
 * Carries one remote tool call from its name and arguments to a tool result. call_tool checks the
 * name, awaits dispatch and turns what comes back or is thrown into a result. Work on the bench
 * goes through env.gui and a wait through env.blocking, while the argument checks and the plain
 * registry reads run in the coroutine itself. A run_ call answers as soon as its run has started,
 * and the run_id it returns is what wait, status, result and get_data take.
 */
#include "remote/remote_dispatch.hpp"

#include <limits>
#include <memory>

#include "core/errors.hpp"
#include "core/num_text.hpp"

namespace tamso {

namespace asio = boost::asio;

// Every awaited call below is named before it is awaited: g++ 12 destroys a
// temporary of a co_await expression twice when the awaited call throws.

namespace {

constexpr double WAIT_DEFAULT_S = 30.0;

// The keys of a prepared run's summary that a run_ answer leaves out: the
// answer states the kind and warnings itself, and the dry run showed the rest.
bool filtered(const std::string& key) {
    // dispatch writes the kept keys over run_id, kind and state, so a key let through here would
    // replace one of those if the names clash.
    return key == "kind" || key == "params" || key == "warnings" || key == "set_points" || key == "stepped";
}

// rfind from position 0 can match only at the start, so the rest of the text is not searched.
bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

std::string quoted_name(const std::string& name) { return excerpt(name); }

}  // namespace

std::string _client(const std::optional<std::string>& peer) { return peer ? "remote " + *peer : "remote"; }

std::string _run_id(const Record& args) {
    const auto it = args.find("run_id");
    // The order counts: the iterator is tested before it is read, and the type before get_ref,
    // which throws on anything but a text.
    if (it == args.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
        throw ToolError("run_id is required");
    return it->get<std::string>();
}

std::optional<std::int64_t> _int(const Record& args, const std::string& key, std::optional<std::int64_t> def) {
    const auto it = args.find(key);
    if (it == args.end() || it->is_null()) return def;
    // Tested first because is_number_integer is true for unsigned values as well. One above the
    // signed maximum is cut to it: 9223372036854775808 becomes 9223372036854775807 and not a
    // negative number.
    if (it->is_number_unsigned()) {
        const auto u = it->get<std::uint64_t>();
        const auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        return static_cast<std::int64_t>(u > max ? max : u);
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    throw ToolError(key + " must be a whole number");
}

asio::awaitable<Record> dispatch(DispatchEnv& env, const std::string& name, const Record& args,
                                 const std::string& client, Arrival arrived) {
    if (name == "instrument_status") {
        RemoteBench* bench = &env.bench;
        auto call = env.gui([bench] { return bench->bench_status(); });
        co_return co_await std::move(call);
    }
    // The prefix has 8 characters, so "dry_run_iv" passes on "iv". No bench is handed over, so
    // this needs no trip to the window's thread.
    if (starts_with(name, "dry_run_")) co_return dry_run(name.substr(8), args, env.limits);
    if (starts_with(name, "run_")) {
        // Preparing comes before env.gui, so arguments that make it throw never reach the bench.
        const std::string kind = name.substr(4);
        // Owned by the call on the window's thread, which may outlive this one.
        auto prepared = std::make_shared<const Prepared>(prepare(kind, args, env.limits));
        Record copied = Record::object();
        for (const auto& [key, value] : prepared->summary.items())
            if (!filtered(key)) copied[key] = value;
        // Carried work can return only a Record, so the run pointer comes back through this shared
        // slot, which stays alive if the work outlasts the coroutine.
        auto started = std::make_shared<RunRecordPtr>();
        RemoteBench* bench = &env.bench;
        auto call = env.gui([bench, prepared, client, started] {
            *started = bench->start_run(*prepared, client);
            return Record();
        });
        co_await std::move(call);
        const RunRecordPtr rec = *started;
        if (!rec) throw std::logic_error("the bench reported a start without a run");
        Record answer = Record::object();
        answer["run_id"] = rec->run_id;
        answer["kind"] = kind;
        // Read from the registry after the start instead of being assumed, since the run goes on
        // meanwhile.
        answer["state"] = env.reg.status(rec->run_id).at("state");
        for (auto& [key, value] : copied.items()) answer[key] = std::move(value);
        Record warnings = Record::array();
        for (const auto& w : prepared->warnings) warnings.push_back(w);
        answer["warnings"] = std::move(warnings);
        answer["next"] = "call wait with this run_id";
        co_return answer;
    }
    if (name == "wait") {
        const std::string run_id = _run_id(args);
        double timeout_s = WAIT_DEFAULT_S;
        // An absent timeout_s takes the default, but an explicit null is refused here, unlike in
        // _int.
        if (const auto it = args.find("timeout_s"); it != args.end()) {
            if (!it->is_number()) throw ToolError("timeout_s must be a number");
            timeout_s = it->get<double>();
        }
        RunRegistry* reg = &env.reg;
        const std::function<bool()> give_up = env.give_up;
        auto call = env.blocking([reg, run_id, timeout_s, give_up, arrived] {
            // What is left of the wait once its thread runs: the time since
            // the request arrived counts against it.
            const double since = std::chrono::duration<double>(std::chrono::steady_clock::now() - arrived).count();
            // If _wait_seconds gives 30 and the request arrived 2 s ago, 28 s are left. A late
            // thread start can make this negative.
            return reg->wait(run_id, _wait_seconds(timeout_s) - since, give_up);
        });
        Record status = co_await std::move(call);
        // Woken because the endpoint goes, not by the run's end.
        if (give_up && give_up() && status.value("state", "") == "running") throw EndpointClosing();
        // A run that is no longer running still gets its status returned, even while the endpoint
        // is closing.
        co_return status;
    }
    if (name == "status") co_return env.reg.status(_run_id(args));
    if (name == "result") co_return env.reg.result(_run_id(args));
    if (name == "get_data") {
        const std::string run_id = _run_id(args);
        // An explicit null takes the default, as an absent argument does.
        const std::int64_t offset = *_int(args, "offset", 0);
        // Dereferencing is sound: given a default, _int either returns a value or throws.
        const std::int64_t limit = *_int(args, "limit", PAGE_MAX);
        const auto max_points = _int(args, "max_points", std::nullopt);
        co_return env.reg.data(run_id, offset, static_cast<double>(limit),
                               max_points ? std::optional<double>(static_cast<double>(*max_points)) : std::nullopt);
    }
    if (name == "abort") {
        RemoteBench* bench = &env.bench;
        // The bool is wrapped because Carry passes only Records, and get<bool> below unwraps it.
        auto call = env.gui([bench] { return Record(bench->abort_remote_run()); });
        const Record done = co_await std::move(call);
        Record answer = Record::object();
        answer["aborted"] = done.get<bool>();
        answer["note"] = done.get<bool>() ? Record() : Record("no remote run was active");
        co_return answer;
    }
    // Behind call_tool this is reached only by a name that is in its set but has no branch above.
    throw ToolError("unknown tool " + quoted_name(name));
}

Record _text(const Record& obj, bool is_error) {
    Record item = Record::object();
    item["type"] = "text";
    item["text"] = obj.is_string() ? obj.get<std::string>() : write_json(obj);
    Record result = Record::object();
    result["content"] = Record::array({std::move(item)});
    if (!obj.is_string()) result["structuredContent"] = obj;
    result["isError"] = is_error;
    return result;
}

asio::awaitable<Record> call_tool(DispatchEnv& env, const std::set<std::string>& names, const std::string& name,
                                  const Record& arguments, const std::string& client, Arrival arrived) {
    // The dispatch always gets a map of its own.
    const Record args = arguments.is_object() ? arguments : Record::object();
    std::string failure;
    try {
        if (!names.count(name)) throw ToolError("unknown tool " + quoted_name(name));
        // dispatch takes its arguments by reference, so they must live until the await is over;
        // args does, in this coroutine's frame.
        auto call = dispatch(env, name, args, client, arrived);
        const Record answer = co_await std::move(call);
        co_return _text(answer);
    } catch (const EndpointClosing&) {
        // EndpointClosing is a runtime_error, so its handler must stand before the one for
        // std::exception, which would turn it into an error result.
        throw;
    } catch (const ToolError& e) {
        failure = e.what();
    } catch (const std::exception& e) {
        failure = "internal error in " + name + ": " + error_type_name(e) + ": " + e.what();
    } catch (...) {
        failure = "internal error in " + name + ": unknown: ";
    }
    co_return _text(Record(failure), true);
}

}  // namespace tamso
