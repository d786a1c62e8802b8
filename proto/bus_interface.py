#!/usr/bin/env python3
"""Writes the C++ header of the service's bus interface from its description.

    python3 bus_interface.py DESCRIPTION.xml HEADER

The header holds the bus name, object path and interface, each method's and
property's member and signatures, the option keys, the error names with the
public header's code of each, the description's text (the stand-in's answer
to Introspect), and typed functions that append and read every method's
arguments and replies and every property's value. The C++ type of each
parameter follows from its D-Bus type, so a type changed in the description
changes the functions' signatures and stops the build of both ends where they
disagree with it.

The one interface outside org.freedesktop.DBus is the service's; the standard
ones are served as they stand but not generated. A description the header
cannot be written from stops here with "FILE: what is wrong", and no header
is written.
"""

import re
import sys
import xml.etree.ElementTree as ET

PREFIX = "com.quorvel.Pexor1."
BUS_NAME = PREFIX + "BusName"
ERROR = PREFIX + "Error"
OPTION_KEY = PREFIX + "OptionKey"
RAW_END = ")pexor_xml\""


# The names the generated functions declare themselves.
LOCALS = ("m", "r", "entry_key", "entry_value", "item")


class Refused(Exception):
    pass


# D-Bus basic type: (C++ parameter type, C++ type sd-bus reads and writes).
BASIC = {
    "y": ("uint8_t", "uint8_t"),
    "b": ("bool", "int"),
    "n": ("int16_t", "int16_t"),
    "q": ("uint16_t", "uint16_t"),
    "i": ("int32_t", "int32_t"),
    "u": ("uint32_t", "uint32_t"),
    "x": ("int64_t", "int64_t"),
    "t": ("uint64_t", "uint64_t"),
    "d": ("double", "double"),
    "h": ("int", "int"),
    "s": ("const char *", "const char *"),
    "o": ("const char *", "const char *"),
    "g": ("const char *", "const char *"),
}


def declare(type_, name):
    """A C++ declaration: "int32_t channel", "const char *key"."""
    return f"{type_}{name}" if type_.endswith(("*", "&")) else f"{type_} {name}"


def is_identifier(text):
    return re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", text or "") is not None


def snake(name):
    """SubscribeSocket -> subscribe_socket."""
    return re.sub(r"(?<=[a-z0-9])(?=[A-Z])", "_", name).lower()


def camel(key):
    """RECEIVE_EMPTY_HITS -> ReceiveEmptyHits."""
    return "".join(part.capitalize() for part in key.split("_"))


def upper_snake(name):
    return snake(name).upper()


class Type:
    """One complete D-Bus type of an argument or a property, in the forms the
    generator writes: a basic type, a structure of basic types, or a
    dictionary of basic keys and values (what the description uses)."""

    def __init__(self, what, signature):
        self.signature = signature
        if not signature or not re.fullmatch(r"[ybnqiuxtdhsogva(){}]+", signature):
            raise Refused(f"{what} has no D-Bus type (type=\"{signature}\")")
        if signature in BASIC:
            self.kind, self.fields = "basic", [signature]
        elif re.fullmatch(r"\([ybnqiuxtdhsog]+\)", signature):
            self.kind, self.fields = "struct", list(signature[1:-1])
        elif re.fullmatch(r"a\{[ybnqiuxtdhsog][ybnqiuxtdhsog]\}", signature):
            self.kind, self.fields = "dict", [signature[2], signature[3]]
        else:
            raise Refused(f"{what} has the type \"{signature}\", which the header does not write")

    def constants(self, indent):
        return [f"{indent}static constexpr const char *kType = \"{self.signature}\";"]


class Value:
    """A named value of a call, a reply or a property: the parameters of the
    functions that append and read it, and their statements."""

    def __init__(self, name, type_, scope):
        self.name = name
        self.type = type_
        self.scope = scope  # the struct that names the element type

    def entry(self):
        return f"{self.scope}::Entry"

    def visitor(self):
        return f"Visit{camel(self.name)}"

    def append_params(self):
        t = self.type
        if t.kind == "basic":
            return [f"Exactly<{BASIC[t.fields[0]][0]}> {self.name}"]
        if t.kind == "struct":
            return [f"Exactly<{BASIC[c][0]}> {self.name}{i}" for i, c in enumerate(t.fields)]
        return [f"std::span<const {self.entry()}> {self.name}"]

    def read_params(self):
        t = self.type
        if t.kind == "basic":
            return [declare(BASIC[t.fields[0]][0] + " &", self.name)]
        if t.kind == "struct":
            return [declare(BASIC[c][0] + " &", f"{self.name}{i}") for i, c in enumerate(t.fields)]
        return [f"{self.visitor()} &&{self.name}"]

    def plain(self):
        return self.type.kind != "dict"

    def targets(self):
        """A basic value's or a structure's fields: (D-Bus code, C++ name) each."""
        t = self.type
        if t.kind == "basic":
            return [(t.fields[0], self.name)]
        return [(c, f"{self.name}{i}") for i, c in enumerate(t.fields)]

    def append_body(self):
        """A dictionary's statements."""
        sig = self.type.signature
        element = sig[1:]
        contents = element[1:-1]
        item = [
            f"r = sd_bus_message_open_container(m, SD_BUS_TYPE_DICT_ENTRY, \"{contents}\");",
            "if (r < 0)",
            "    return r;",
            f"r = sd_bus_message_append(m, \"{contents}\", {wire(contents[0], 'item.key.value')}, "
            f"{wire(contents[1], 'item.value.value')});",
            "if (r < 0)",
            "    return r;",
            "r = sd_bus_message_close_container(m);",
        ]
        return [
            f"r = sd_bus_message_open_container(m, SD_BUS_TYPE_ARRAY, \"{element}\");",
            "if (r < 0)",
            "    return r;",
            f"for (const auto &item : {self.name}) {{",
            *("    " + line for line in item),
            "    if (r < 0)",
            "        return r;",
            "}",
            "r = sd_bus_message_close_container(m);",
            "if (r < 0)",
            "    return r;",
        ]

    def read_body(self):
        """A dictionary's statements."""
        sig = self.type.signature
        element = sig[1:]
        contents = element[1:-1]
        key_code, value_code = contents
        decl = [declare(BASIC[key_code][1], "entry_key{};"), declare(BASIC[value_code][1], "entry_value{};")]

        def handed(code, name):
            return f"{name} != 0" if code == "b" else name

        body = [
            *decl,
            f"r = sd_bus_message_read(m, \"{contents}\", &entry_key, &entry_value);",
            "if (r < 0)",
            "    return r;",
            f"if (!{self.name}({handed(key_code, 'entry_key')}, {handed(value_code, 'entry_value')}))",
            "    return 0;",
            "r = sd_bus_message_exit_container(m);",
            "if (r < 0)",
            "    return r;",
        ]
        return [
            f"r = sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, \"{element}\");",
            "if (r < 0)",
            "    return r;",
            f"while ((r = sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, \"{contents}\")) > 0) {{",
            *("    " + line for line in body),
            "}",
            "if (r < 0)",
            "    return r;",
            "r = sd_bus_message_exit_container(m);",
            "if (r < 0)",
            "    return r;",
        ]

    def element_lines(self, indent):
        """The entry a dictionary's span holds."""
        t = self.type
        if t.kind == "dict":
            key, value = (BASIC[c][0] for c in t.fields)
            return [f"{indent}struct Entry {{", f"{indent}    Exactly<{key}> key;", f"{indent}    Exactly<{value}> value;",
                    f"{indent}}};"]
        return []


def wire(code, expr):
    return f"static_cast<int>({expr})" if code == "b" else expr


def plain_append(run):
    """One sd-bus call for a run of basic values and structures, as a hand
    written call would make it."""
    sig = "".join(v.type.signature for v in run)
    args = ", ".join(wire(code, f"{name}.value") for v in run for code, name in v.targets())
    return [f"r = sd_bus_message_append(m, \"{sig}\", {args});", "if (r < 0)", "    return r;"]


def plain_read(run):
    """One sd-bus call for a run of basic values and structures; a bool is
    read through an int."""
    sig = "".join(v.type.signature for v in run)
    lines, pointers, after = [], [], []
    for v in run:
        for code, target in v.targets():
            if code == "b":
                lines.append(f"int {target}_wire = 0;")
                pointers.append(f"&{target}_wire")
                after.append(f"{target} = {target}_wire != 0;")
            else:
                pointers.append(f"&{target}")
    return [*lines, f"r = sd_bus_message_read(m, \"{sig}\", {', '.join(pointers)});", "if (r < 0)", "    return r;",
            *after]


def bodies(values, plain, container):
    """The statements for `values` in order: runs of plain ones together."""
    out, run = [], []
    for v in values:
        if v.plain():
            run.append(v)
            continue
        if run:
            out += plain(run)
            run = []
        out += container(v)
    if run:
        out += plain(run)
    return out


def function(comment, name, params, body, visitors=()):
    """One inline function over the message m: 1 when done, 0 when a visitor
    stopped it, else sd-bus's negative errno."""
    out = [f"// {comment}"]
    if visitors:
        out.append(f"template <{', '.join('class ' + v for v, _ in visitors)}>")
        out.append(f"    requires {' && '.join(f'Visits<{v}, {types}>' for v, types in visitors)}")
    out.append(f"inline int {name}({', '.join(['sd_bus_message *m', *params])}) {{")
    out.append("    int r = 0;")
    out += ["    " + line for line in body]
    out += ["    return 1;", "}"]
    return out


def functions(stem, what, values, extra=""):
    """The appending and the reading function of a group of values, or none
    when the group is empty (there is nothing to write)."""
    if not values:
        return []
    append_params = [p for v in values for p in v.append_params()]
    read_params = [p for v in values for p in v.read_params()]
    for params in (append_params, read_params):
        # What a function's parameters end up named (a structure's fields
        # numbered, a bool read through NAME_wire) must not meet its locals.
        names = [re.split(r"[ &]", p)[-1] for p in params]
        taken = set(LOCALS) | {n + "_wire" for n in names}
        for n in names:
            if n in taken or names.count(n) > 1:
                raise Refused(f"{what}: the name {n} is one the generated functions use themselves")
    visitors = [(v.visitor(), ", ".join(BASIC[c][0] for c in v.type.fields)) for v in values if v.type.kind == "dict"]
    append_body = bodies(values, plain_append, Value.append_body)
    read_body = bodies(values, plain_read, Value.read_body)
    visiting = "; a dictionary's entries go one by one to its visitor, which returns false to stop" if visitors else ""
    return [
        *function(f"Appends {what}.", f"append_{stem}{extra}", append_params, append_body),
        "",
        *function(f"Reads {what}{visiting}.", f"read_{stem}{extra}", read_params, read_body, visitors),
        "",
    ]


def annotations(element):
    return [(a.get("name", ""), a.get("value", "")) for a in element.findall("annotation")]


def generate(path, source):
    if RAW_END in source:
        raise Refused("the text holds the end of the raw string it is written in")
    try:
        root = ET.fromstring(source)
    except ET.ParseError as e:
        raise Refused(f"not well-formed XML: {e}") from None
    if root.tag != "node":
        raise Refused(f"the root element is <{root.tag}>, not <node>")
    object_path = root.get("name", "")
    if not object_path.startswith("/"):
        raise Refused("the root <node> needs name=\"/OBJECT/PATH\": the path the service serves")

    services = [i for i in root.findall("interface") if not i.get("name", "").startswith("org.freedesktop.DBus.")]
    if not services:
        raise Refused("no <interface> of the service (outside org.freedesktop.DBus)")
    if len(services) > 1:
        raise Refused("more than one interface outside org.freedesktop.DBus; the header describes one")
    service = services[0]
    interface = service.get("name", "")
    if service.findall("signal"):
        raise Refused(f"{interface} has signals; the header does not describe them yet")

    bus_name = ""
    errors = []
    for key, value in annotations(service):
        if key == BUS_NAME:
            bus_name = value
        elif key == ERROR:
            errors.append(value)
    if not bus_name:
        raise Refused(f"{interface} needs <annotation name=\"NAME.BusName\" value=\"NAME\"/>: "
                      "the name that owns the object")

    members = set()

    def claim(what, name):
        if not is_identifier(name):
            raise Refused(f"{what} \"{name}\" is not a name a C++ constant can have")
        if name in members:
            raise Refused(f"{what} {name} is named twice")
        members.add(name)

    out = [
        f"// The service's bus interface, generated from {path.rsplit('/', 1)[-1]} by",
        "// bus_interface.py at build time; edit the description, not this file.",
        "// For the library and the service stand-in only: the public header does not",
        "// name the bus.",
        "#pragma once",
        "",
        "#include <systemd/sd-bus.h>",
        "",
        "#include <concepts>",
        "#include <cstdint>",
        "#include <span>",
        "#include <type_traits>",
        "",
        "// Each error's code: an error the public header has no code for stops the build.",
        "#include \"pexor_subscriber.h\"",
        "",
        "// The bus name as a literal, for text that spells it.",
        f"#define PEXOR_BUS_NAME \"{bus_name}\"",
        "",
        "namespace pexor::bus {",
        "",
        "// Values are taken as their exact types, and a visitor's parameters must be",
        "// the entry's exact types, so that a type changed in the description stops",
        "// the build of code written for the old one instead of converting silently.",
        "template <class T>",
        "struct Exactly {",
        "    template <std::same_as<T> U>",
        "    constexpr Exactly(U v) : value(v) {}",
        "    T value;",
        "};",
        "",
        "template <class F>",
        "struct Params : Params<decltype(&F::operator())> {};",
        "template <class C, class R, class... A>",
        "struct Params<R (C::*)(A...) const> {",
        "    using type = void(A...);",
        "};",
        "template <class C, class R, class... A>",
        "struct Params<R (C::*)(A...)> {",
        "    using type = void(A...);",
        "};",
        "template <class R, class... A>",
        "struct Params<R (*)(A...)> {",
        "    using type = void(A...);",
        "};",
        "template <class R, class... A>",
        "struct Params<R(A...)> {",
        "    using type = void(A...);",
        "};",
        "template <class F, class... A>",
        "concept Visits = std::same_as<typename Params<std::remove_cvref_t<F>>::type, void(A...)>;",
        "",
        "inline constexpr const char *kName = PEXOR_BUS_NAME;",
        f"inline constexpr const char *kPath = \"{object_path}\";",
        f"inline constexpr const char *kInterface = \"{interface}\";",
        "",
        "// The errors the service answers calls and property reads with.",
        "namespace error {",
    ]
    shorts = []
    for error in errors:
        short = error.rsplit(".", 1)[-1]
        if not is_identifier(short):
            raise Refused(f"the error \"{short}\" is not a name a C++ constant can have")
        if short in shorts:
            raise Refused(f"the error {short} is named twice")
        shorts.append(short)
        out.append(f"inline constexpr const char *k{short} = \"{error}\";")
    out += [
        "}  // namespace error",
        "",
        "// Each error with the code the library returns for it.",
        "struct ErrorCode {",
        "    const char *name;",
        "    int code;",
        "};",
        "inline constexpr ErrorCode kErrorCodes[] = {",
        *(f"    {{error::k{s}, PEXOR_SUBSCRIBER_ERR_{upper_snake(s)}}}," for s in shorts),
        "};",
        "",
        "// Methods: the member, the signatures of its input and output, and each",
        "// argument's type (and an option dictionary's keys).",
    ]
    typed = []
    for method in service.findall("method"):
        member = method.get("name", "")
        claim("the method", member)
        ins, outs, arg_lines = [], [], []
        for arg in method.findall("arg"):
            name = arg.get("name", "")
            if not is_identifier(name):
                raise Refused(f"an argument of {member} \"{name}\" is not a name a C++ constant can have")
            if name in LOCALS:
                raise Refused(f"the argument {name} of {member} has a name the generated functions use themselves")
            type_ = Type(f"the argument {name} of {member}", arg.get("type", ""))
            direction = arg.get("direction", "in")
            if direction not in ("in", "out"):
                raise Refused(f"the argument {name} of {member} has direction \"{direction}\"")
            value = Value(name, type_, f"{member}::{name}")
            (ins if direction == "in" else outs).append(value)
            arg_lines += [f"    struct {name} {{", *type_.constants("        "), *value.element_lines("        ")]
            for key, text in annotations(arg):
                if key != OPTION_KEY:
                    continue
                if type_.kind != "dict" or type_.fields[0] != "s":
                    raise Refused(f"the argument {name} of {member} has option keys but is not an a{{s...}} dictionary")
                if not re.fullmatch(r"[A-Z][A-Z0-9_]*", text):
                    raise Refused(f"the option key \"{text}\" of {member} is not an UPPER_SNAKE name")
                arg_lines.append(f"        static constexpr const char *k{camel(text)} = \"{text}\";")
            arg_lines.append("    };")
        out += [
            f"struct {member} {{",
            f"    static constexpr const char *kName = \"{member}\";",
            f"    static constexpr const char *kIn = \"{''.join(v.type.signature for v in ins)}\";",
            f"    static constexpr const char *kOut = \"{''.join(v.type.signature for v in outs)}\";",
            *arg_lines,
            "};",
        ]
        stem = snake(member)
        typed += functions(stem, f"the arguments of a call of {member}", ins)
        typed += functions(stem, f"the arguments of {member}'s reply", outs, "_reply")

    out += ["", "// Properties: the member and its type."]
    for prop in service.findall("property"):
        member = prop.get("name", "")
        claim("the property", member)
        type_ = Type(f"the property {member}", prop.get("type", ""))
        access = prop.get("access", "")
        if access not in ("read", "write", "readwrite"):
            raise Refused(f"the property {member} has access \"{access}\"")
        value = Value(snake(member), type_, member)
        out += [
            f"struct {member} {{",
            f"    static constexpr const char *kName = \"{member}\";",
            *type_.constants("    "),
            *value.element_lines("    "),
            "};",
        ]
        typed += functions(snake(member), f"the value of {member}, inside its variant", [value])

    out += [
        "",
        "// Typed marshalling: one function per direction of each call, reply and",
        "// property value, each returning 1 when done, 0 when a visitor stopped it,",
        "// else sd-bus's negative errno.",
        "",
        *typed,
        "// The description itself: the stand-in's answer to Introspect.",
        f"inline constexpr const char kIntrospection[] = R\"pexor_xml({source})pexor_xml\";",
        "",
        "}  // namespace pexor::bus",
        "",
    ]
    return "\n".join(out)


def main(argv):
    if len(argv) != 3:
        print("usage: bus_interface.py DESCRIPTION.xml HEADER", file=sys.stderr)
        return 2
    path, header = argv[1], argv[2]
    try:
        with open(path, encoding="utf-8") as f:
            source = f.read()
        text = generate(path, source)
    except (Refused, OSError, UnicodeDecodeError) as e:
        print(f"{path}: {e}", file=sys.stderr)
        return 1
    with open(header, "w", encoding="utf-8") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
