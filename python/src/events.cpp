// pexor.Events and pexor.Event: the events engine (events/) fed with the
// frames a Subscriber or a CaptureReader gives. The engine is not
// thread-safe, and Python code run on the way (a field's __index__, a
// finaliser the collector runs) may let go of the GIL, so that another
// thread enters meanwhile: the frame is converted into one of the call's
// own first, and only the engine's feed and the copying out of its events,
// which run no Python code, hold the object's lock.
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bind.hpp"
#include "capture/capture.hpp"
#include "events.hpp"
#include "slots.hpp"
#include "values.hpp"

namespace pexor::python {
namespace {

namespace events = pexor::events;

// One event: the engine's, and its JSON line, from which to_dict() comes,
// so that the dict is the line pexor-events writes, key for key.
struct Event {
    events::Event event;
    std::string line;  // without its newline
};

// The three types that describe one object's state; zone and cross events are left out, so their
// score, box, start and zone lists read as None in Python.
bool is_object_event(const events::Event &e) {
    return e.type == events::EventType::kNew || e.type == events::EventType::kUpdate ||
           e.type == events::EventType::kEnd;
}

// edge_object() hands over a reference of its own, which reinterpret_steal takes without counting
// it again; a borrow here would leak one object per edge. The order is that of the edges in a
// Detection.
py::object box_tuple(const events::Box &b) {
    return py::make_tuple(py::reinterpret_steal<py::object>(edge_object(b.left)),
                          py::reinterpret_steal<py::object>(edge_object(b.top)),
                          py::reinterpret_steal<py::object>(edge_object(b.right)),
                          py::reinterpret_steal<py::object>(edge_object(b.bottom)));
}

// An empty list gives an empty tuple, so () means an object in no zone while None means an event
// type without zones.
py::tuple names_tuple(const std::vector<std::string> &names) {
    py::tuple out(names.size());
    for (std::size_t i = 0; i < names.size(); i++)
        out[i] = py::str(names[i]);
    return out;
}

[[noreturn]] void raise_config_error(const events::ConfigError &error) {
    throw py::value_error(events::describe(error));
}

// Gives a whole configuration or throws: a failure of either reader goes to raise_config_error(),
// so a half-filled one is not returned.
events::Config config_of(py::handle config) {
    events::Config out;
    events::ConfigError error;
    if (py::isinstance<py::dict>(config)) {
        // The one reader checks a dict as it checks a file: its JSON text.
        const std::string text = py::module_::import("json").attr("dumps")(config).cast<std::string>();
        // json.dumps writes the dict on a single line, so a position in a fault counts along that
        // text, not along the caller's source. Values that JSON cannot hold have already raised
        // from dumps.
        if (!events::parse_config(text, "<dict>", &out, &error))
            raise_config_error(error);
        return out;
    }
    py::module_ os = py::module_::import("os");
    // Tested before fsencode so that the TypeError speaks of the configuration; an int or an open
    // file object ends here with its type's name.
    if (!py::isinstance<py::str>(config) && !py::isinstance<py::bytes>(config) &&
        !py::isinstance(config, os.attr("PathLike")))
        throw py::type_error(std::string("the configuration is a path or a dict, not ") + Py_TYPE(config.ptr())->tp_name);
    const std::string path = os.attr("fsencode")(config).cast<std::string>();
    if (!events::read_config(path, &out, &error))
        raise_config_error(error);
    return out;
}

class Events {
public:
    // The configuration is read and checked before the engine is made, so a wrong one raises and
    // leaves no object behind.
    explicit Events(py::handle config) : engine_(std::make_unique<events::Engine>(config_of(config))) {}

    // Works in three steps: the Python frame is copied into a C++ one, the engine is fed under the
    // lock, and the resulting events become Python objects once the lock is free. An exception in
    // the first step leaves the engine as it was.
    py::list feed(py::handle frame) {
        const Frame &f = made<Frame>(frame);
        capture::Frame local;
        local.timestamp = f.timestamp;
        const std::size_t n = py::len(f.detections);
        local.detections.resize(n);
        for (std::size_t i = 0; i < n; i++) {
            PyObject *d = PyTuple_GET_ITEM(f.detections.ptr(), static_cast<Py_ssize_t>(i));
            capture::Detection &to = local.detections[i];
            // Fields are read by position, in the order id, class, name, score and the four edges;
            // a change of that order in pexor.Detection must be made here too. A value that does
            // not fit its C++ type makes the cast throw.
            to.id = py::cast<int32_t>(PyStructSequence_GET_ITEM(d, 0));
            to.det_class = py::cast<int32_t>(PyStructSequence_GET_ITEM(d, 1));
            to.name = py::cast<std::string>(PyStructSequence_GET_ITEM(d, 2));
            to.score = py::cast<uint32_t>(PyStructSequence_GET_ITEM(d, 3));
            // Pairs fields 4 to 7 with the edges: e = 2 reads field 6 into to.right. Python's
            // doubles are narrowed to the floats of the capture format.
            float *edges[] = {&to.left, &to.top, &to.right, &to.bottom};
            for (int e = 0; e < 4; e++)
                *edges[e] = static_cast<float>(py::cast<double>(PyStructSequence_GET_ITEM(d, 4 + e)));
        }
        std::vector<Event> happened;
        {
            // The block ends before list_of(), which creates Python objects and may let go of the
            // GIL. With the mutex still held then, a second thread could hold the GIL while
            // waiting for the mutex, and neither would go on.
            std::lock_guard lock(mutex_);
            happened = copied(engine_->feed(local));
        }
        return list_of(std::move(happened));
    }

    py::list finish() {
        std::vector<Event> happened;
        {
            std::lock_guard lock(mutex_);
            happened = copied(engine_->finish());
        }
        return list_of(std::move(happened));
    }

private:
    // The engine's span lasts until its next call: copied out under the lock.
    static std::vector<Event> copied(std::span<const events::Event> happened) {
        std::vector<Event> out;
        out.reserve(happened.size());
        for (const events::Event &e : happened) {
            Event one{e, {}};
            events::append_json(one.line, e);
            // Only the one newline at the end goes; equality, hash, repr and to_json() all use the
            // line as stored here.
            if (!one.line.empty() && one.line.back() == '\n')
                one.line.pop_back();
            out.push_back(std::move(one));
        }
        return out;
    }

    // Taken by value so that each event can be moved into its Python object. No events give an
    // empty list, not None.
    static py::list list_of(std::vector<Event> happened) {
        py::list out;
        for (Event &one : happened)
            out.append(py::cast(std::move(one)));
        return out;
    }

    std::unique_ptr<events::Engine> engine_;
    // Held only where no Python code runs, so never while waiting for the
    // GIL: the threads' calls to the engine take turns.
    std::mutex mutex_;
};

// An attribute of the event's type, None for the others.
template <class Get>
auto only_for(bool applies, Get &&get) -> py::object {
    // get() runs only when the attribute applies, so a getter may read what is absent otherwise,
    // as "end" does with *e.end. Both arms are made py::object to give the conditional one type.
    return applies ? py::object(get()) : py::object(py::none());
}

}  // namespace

// No constructor is bound for Event, so Python code cannot build one by calling the class: events
// come from feed() and finish().
void bind_events(py::module_ &m) {
    using events::EventType;
    const auto of = [](py::handle self) -> const events::Event & { return made<Event>(self).event; };
    py::class_<Event>(m, "Event",
                      R"(One event of pexor.Events: its attributes are named like the keys of its JSON line
(pexor-events(5)), "class" being class_id as in pexor.Detection; those that
its type has not are None. to_dict() is the JSON line itself.)")
        .def_property_readonly("type", [of](py::handle s) { return std::string(events::type_name(of(s).type)); })
        .def_property_readonly("timestamp", [of](py::handle s) { return of(s).timestamp; })
        .def_property_readonly("event", [of](py::handle s) {
            const events::Event &e = of(s);
            // A zone event is about a zone's counts and not one object, so event, id, class_id and
            // name are None there; a cross event has them.
            return only_for(e.type != EventType::kZone, [&] { return py::str(events::event_id(e)); });
        })
        .def_property_readonly("id", [of](py::handle s) {
            const events::Event &e = of(s);
            return only_for(e.type != EventType::kZone, [&] { return py::int_(e.id); });
        })
        .def_property_readonly("class_id", [of](py::handle s) {
            const events::Event &e = of(s);
            return only_for(e.type != EventType::kZone, [&] { return py::int_(e.det_class); });
        })
        .def_property_readonly("name", [of](py::handle s) {
            const events::Event &e = of(s);
            return only_for(e.type != EventType::kZone, [&] { return py::str(e.name); });
        })
        .def_property_readonly("score", [of](py::handle s) {
            const events::Event &e = of(s);
            return only_for(is_object_event(e), [&] { return py::int_(e.score); });
        })
        .def_property_readonly("top_score", [of](py::handle s) {
            const events::Event &e = of(s);
            return only_for(is_object_event(e), [&] { return py::int_(e.top_score); });
        })
        .def_property_readonly("box", [of](py::handle s) {
            const events::Event &e = of(s);
            return only_for(is_object_event(e), [&] { return box_tuple(e.box); });
        })
        .def_property_readonly("start", [of](py::handle s) {
            const events::Event &e = of(s);
            return only_for(is_object_event(e), [&] { return py::int_(e.start); });
        })
        .def_property_readonly("end", [of](py::handle s) {
            const events::Event &e = of(s);
            // Chosen by whether an end is set, not by type, which also keeps *e.end from being
            // read when it is empty.
            return only_for(e.end.has_value(), [&] { return py::int_(*e.end); });
        })
        .def_property_readonly("duration", [of](py::handle s) {
            const events::Event &e = of(s);
            // Start 2000000 and end 3500000 give 1.5. The subtraction comes before the conversion
            // to double, so large timestamps do not cost the difference its precision.
            return only_for(e.end.has_value(),
                            [&] { return py::float_(static_cast<double>(*e.end - e.start) / 1e6); });
        })
        .def_property_readonly("first_box", [of](py::handle s) {
            const events::Event &e = of(s);
            return only_for(e.type == EventType::kEnd, [&] { return box_tuple(e.first_box); });
        })
        .def_property_readonly("zones", [of](py::handle s) {
            const events::Event &e = of(s);
            return only_for(is_object_event(e), [&] { return names_tuple(e.zones); });
        })
        .def_property_readonly("entered_zones", [of](py::handle s) {
            const events::Event &e = of(s);
            return only_for(is_object_event(e), [&] { return names_tuple(e.entered_zones); });
        })
        .def_property_readonly("loitering", [of](py::handle s) {
            const events::Event &e = of(s);
            return only_for(is_object_event(e), [&] { return names_tuple(e.loitering); });
        })
        .def_property_readonly("reason", [of](py::handle s) {
            const events::Event &e = of(s);
            return only_for(e.type == EventType::kEnd, [&] { return py::str(std::string(events::reason_name(e.reason))); });
        })
        .def_property_readonly("zone", [of](py::handle s) {
            const events::Event &e = of(s);
            return only_for(e.type == EventType::kZone, [&] { return py::str(e.zone); });
        })
        .def_property_readonly("line", [of](py::handle s) {
            const events::Event &e = of(s);
            return only_for(e.type == EventType::kCross, [&] { return py::str(e.line); });
        })
        .def_property_readonly("direction", [of](py::handle s) {
            const events::Event &e = of(s);
            return only_for(e.type == EventType::kCross,
                            [&] { return py::str(std::string(events::direction_name(e.direction))); });
        })
        .def_property_readonly("counts", [of](py::handle s) {
            const events::Event &e = of(s);
            // The shape depends on the type: a zone event maps class names to counts, such as
            // {"person": 2}, a cross event has the keys "in" and "out", and the rest give None
            // instead of an empty dict, which for a zone means that no counts were listed.
            py::dict counts;
            if (e.type == EventType::kZone) {
                for (const events::ClassCount &c : e.counts)
                    counts[py::str(c.name)] = py::int_(c.count);
            } else if (e.type == EventType::kCross) {
                counts["in"] = py::int_(e.in);
                counts["out"] = py::int_(e.out);
            } else {
                return py::object(py::none());
            }
            return py::object(counts);
        })
        .def(
            "to_dict",
            [](py::handle self) { return py::module_::import("json").attr("loads")(made<Event>(self).line); },
            "The event as its JSON line has it (json.loads of the line pexor-events writes).")
        .def(
            "to_json", [](py::handle self) { return made<Event>(self).line; },
            "The event's JSON line, as pexor-events writes it, without the newline.")
        .def("__eq__",
             [](py::handle self, py::handle other) {
                 // The isinstance test comes first, so comparing with some other type gives False
                 // and does not raise. Equality and hash use the same line, so equal events meet
                 // in a set or dict, even when they come from two Events objects.
                 return py::isinstance<Event>(other) && made<Event>(self).line == made<Event>(other).line;
             })
        .def("__hash__", [](py::handle self) { return py::hash(py::str(made<Event>(self).line)); })
        .def("__repr__", [](py::handle self) { return "pexor.Event(" + made<Event>(self).line + ")"; });

    py::class_<Events>(m, "Events", R"(The events engine: objects that come and go, zones, lines crossed.

Events(config): config is the path of a zones file (pexor-zones(5)) or a dict of the same
structure; one that is wrong raises ValueError("PATH:LINE:COLUMN: REASON", PATH "<dict>"
for a dict). feed(frame) gives the events of a frame, finish() those of the end of the input.
Calls from several threads at once take turns, each getting the events of its own frame.)")
        .def(py::init<py::handle>(), py::arg("config"))
        .def("feed", checked(&Events::feed), py::arg("frame"),
             "The events of this frame (a pexor.Frame), in order, as a list of pexor.Event.")
        .def("finish", checked(&Events::finish),
             "The input ended: every live object ends (stream-ended). Feeding may start again after it; line\n"
             "counts are kept.");
}

}  // namespace pexor::python
