"""Objects the module's classes make without their __init__ (X.__new__(X)
alone, a subclass's __new__, an unbound method called on something else):
every use raises TypeError, and letting go of them is safe. Each case runs
in a process of its own: such an object used to read uninitialised memory,
and some uses ended the process with SIGSEGV or an abort."""

import pytest

from conftest import python_process

# Makes the object from argv[1] (Python source; "refused" if that raises
# TypeError), then prints "refused" for each use in argv[2:] (source with
# the object as o) that raises TypeError, "used" for one that works and the
# exception's name for any other; then lets go of the object, collects, and
# prints "collected".
PROGRAM = r"""
import gc, pickle, sys, pexor

def with_block(o):
    with o:
        pass

try:
    o = eval(sys.argv[1])
except TypeError:
    print("refused")
    sys.exit(0)
for use in sys.argv[2:]:
    try:
        eval(use)
        print("used")
    except TypeError:
        print("refused")
    except Exception as e:
        print(type(e).__name__)
del o
gc.collect()
print("collected")
"""

SUBSCRIBER_USES = ["o.close()", "o.classes", "o.channel", "o.empty_hits", "o.subscribed", "next(o)", "o.__next__()",
                   "o._stop_waiting()", "o.__enter__()", "o.__exit__(None, None, None)", "with_block(o)", "iter(o)",
                   "list(o)", "repr(o)", "pickle.dumps(o)"]
READER_USES = ["next(o)", "o.__next__()", "o.close()", "o.__enter__()", "o.__exit__(None, None, None)",
               "with_block(o)", "iter(o)", "list(o)", "repr(o)"]

CASES = [
    pytest.param("pexor.Subscriber.__new__(pexor.Subscriber)", SUBSCRIBER_USES, id="subscriber"),
    pytest.param("(lambda t: t.__new__(t))(type('Mine', (pexor.Subscriber,), {}))", SUBSCRIBER_USES,
                 id="subclass-of-subscriber"),
    pytest.param("pexor.CaptureReader.__new__(pexor.CaptureReader)", READER_USES, id="capture-reader"),
    # Unbound methods and getters with another object as self.
    pytest.param("pexor.Frame()", ["pexor.Subscriber.close(o)", "pexor.Subscriber.channel.fget(o)",
                                   "pexor.CaptureReader.close(o)", "pexor.Detection.to_dict(o)",
                                   "pexor.Detection.to_dict(5)"], id="methods-on-another-object"),
    # pybind11's base of every class: no class of the module's own.
    pytest.param("pexor.Frame.__base__.__new__(pexor.Frame.__base__)", [], id="the-classes-base"),
    pytest.param("pexor.Frame.__base__()", [], id="the-classes-base-called"),
    pytest.param("type('Bare', (pexor.Frame.__base__,), {})()", [], id="a-subclass-of-the-base-alone"),
]


@pytest.mark.parametrize("make, uses", CASES)
def test_an_object_made_without_init_raises_type_error_on_every_use(make, uses):
    program = python_process(PROGRAM, make, *uses)
    out, err = program.communicate(timeout=30)
    assert program.returncode == 0, err.decode()
    lines = out.decode().split()
    if lines == ["refused"]:
        return  # the making itself raised
    assert lines == ["refused"] * len(uses) + ["collected"], list(zip(uses, lines))

