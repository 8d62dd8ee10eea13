"""KivMesh capability calls: the capability, filter and scope dicts and what they select."""

import os
import re
import signal
import subprocess
import sys

import pytest

import _kiv
import child_process
from _kiv import KivMesh
from mesh_support import LOOPBACK, PSK, Mutator, join, wait_for


@pytest.fixture
def node():
    m = KivMesh(LOOPBACK, PSK)
    yield m
    m.shutdown()


class Index:
    """An int-like that is not an int."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


RICH = {
    "hardware": {
        "cpu_cores": 16, "cpu_threads": 32, "memory_mb": 65536,
        "gpu": {"vendor": "NVIDIA", "model": "g1", "vram_mb": 24000, "compute_units": 100000,
                "tensor_cores": 7, "fp16_tflops_x10": 70000},
        "additional_gpus": [{"vendor": "amd", "vram_mb": 16000}],
        "storage_mb": 2**40, "network_mbps": 10000,
        "accelerators": [{"kind": "TPU", "model": "t", "memory_mb": 8, "tops_x10": 10**6}],
    },
    "software": {"os": "linux", "os_version": "6", "runtimes": [("python", "3.11"), ["only-name"]],
                 "frameworks": [["torch", "2", "extra"]], "cuda_version": "12", "drivers": []},
    "models": [
        {"model_id": "llama", "family": "f", "parameters_b_x10": 70, "context_length": 8192,
         "quantization": "q4", "modalities": ["vision", "IMAGE"], "tokens_per_sec": 50, "loaded": True},
        {"model_id": "coder", "context_length": 32768, "modalities": ("Tool-Use", "code")},
    ],
    "tools": [{"tool_id": "search", "name": "Search", "requires": ("net",), "estimated_time_ms": 5}],
    "tags": ("gpu", "fast"),
    "limits": {"max_concurrent_requests": 4, "max_output_bytes": 1 << 20},
}


# What RICH matches and what it does not, asked of the node that announced it.
FILTERS = [
    ({}, True),
    ({"require_tags": ["gpu", "fast"]}, True),
    ({"require_tags": ("gpu", "slow")}, False),
    ({"require_models": ["nope", "coder"]}, True),
    ({"require_tools": ["search"]}, True),
    ({"require_tools": ["other"]}, False),
    ({"min_memory_mb": 65536}, True),
    ({"min_memory_mb": 65537}, False),
    ({"gpu_vendor": "nvidia"}, True),       # vendor names fold to lower case both ways
    ({"gpu_vendor": "Amd"}, False),          # only the primary GPU's vendor counts
    ({"gpu_vendor": "acme"}, False),         # an unknown vendor asks for Unknown
    ({"min_vram_mb": 40000}, True),          # primary and additional GPUs together
    ({"min_vram_mb": 40001}, False),
    ({"min_context_length": 32768}, True),
    ({"min_context_length": 32769}, False),
    ({"require_modalities": ["image", "TOOL_USE", "code"]}, True),
    ({"require_modalities": ["audio"]}, False),
    ({"require_modalities": ["vision"]}, True),  # unrecognised: a Text requirement
    ({"require_gpu": None, "min_memory_mb": None, "unknown_key": object()}, True),
]


def test_rich_announcement_matches_filters(node):
    node.announce_capabilities(RICH)
    for flt, matches in FILTERS:
        assert node.find_nodes(flt) == ([node.node_id] if matches else []), flt


@pytest.mark.parametrize("caps, flt, matches", [
    ({}, {}, True),
    # Unrecognised modalities add nothing: the model handles Text alone.
    ({"models": [{"modalities": ["vision", "smell"]}]}, {"require_modalities": ["image"]}, False),
    ({"models": [{"modalities": ["vision"]}]}, {"require_modalities": ["text"]}, True),
    ({"models": []}, {"require_modalities": ["vision"]}, False),  # no model handles Text
    # min_vram_mb (even 0) and gpu_vendor ask for a primary GPU.
    ({"hardware": {"additional_gpus": [{"vram_mb": 100}]}}, {"min_vram_mb": 0}, False),
    ({"hardware": {"gpu": {}}}, {"min_vram_mb": 0}, True),
    ({"hardware": {"gpu": {}}}, {"gpu_vendor": "something", "require_gpu": False}, True),
    ({"hardware": {"gpu": {"vendor": " nvidia"}}}, {"gpu_vendor": "nvidia"}, False),  # no trimming
    ({"hardware": None, "software": None, "tags": None}, {"require_gpu": True}, False),
    ({"tags": ["a", "a"]}, {"require_tags": ["a"]}, True),
    # 32-bit values take anything with an integer index, bool included.
    ({"hardware": {"memory_mb": True}}, {"min_memory_mb": 1}, True),
    ({"hardware": {"memory_mb": Index(7)}}, {"min_memory_mb": Index(8)}, False),
    ({"hardware": {"memory_mb": Index(8)}}, {"min_memory_mb": False}, True),
])
def test_dict_forms(node, caps, flt, matches):
    node.announce_capabilities(caps)
    assert node.find_nodes(flt) == ([node.node_id] if matches else [])


def encoded_size(node, caps):
    """The size of the set's signed announcement, read from the refusal of an oversized copy."""
    padded = dict(caps, tags=["x" * 9000])
    with pytest.raises(RuntimeError) as info:
        node.announce_capabilities(padded)
    m = re.fullmatch(r"connection error: announcement too large: (\d+) bytes \(limit 8093\)", str(info.value))
    assert m, str(info.value)
    return int(m.group(1))


def hw(**kw):
    return {"hardware": kw}


# Stored values that no filter reads, compared through the length of their encoding: two dicts
# that store the same values encode to the same length (delta 0).
ENCODINGS = [
    (hw(cpu_cores=7), hw(cpu_cores=7, cpu_threads=7), 0),           # threads default to cores
    (hw(cpu_threads=80), {}, 0),                                    # no cores: both stay 0
    (hw(cpu_cores=100000), hw(cpu_cores=65535, cpu_threads=65535), 0),  # clamped to 16 bits
    (hw(cpu_cores=1, cpu_threads=2**32 - 1), hw(cpu_cores=1, cpu_threads=65535), 0),
    (hw(gpu={"compute_units": 100000, "tensor_cores": 70000}),
     hw(gpu={"compute_units": 65535, "tensor_cores": 65535}), 0),
    (hw(gpu={"fp16_tflops_x10": 100000}), hw(gpu={"fp16_tflops_x10": 65535}), 1),  # not clamped
    (hw(gpu={"vendor": "NVIDIA"}), hw(gpu={"vendor": "nvidia"}), 0),
    (hw(accelerators=[{"tops_x10": 10**6}]), hw(accelerators=[{"tops_x10": 65535}]), 0),
    (hw(accelerators=[{"kind": "TPU"}]), hw(accelerators=[{"kind": "tpu"}]), 0),
    (hw(accelerators=[{"kind": "gpu"}]), hw(accelerators=[{"kind": "tpu"}]), len("Unknown") - len("Tpu")),
    ({"tools": [{"tool_id": "t"}]},
     {"tools": [{"tool_id": "t", "version": "1.0.0", "stateless": True, "estimated_time_ms": 0}]}, 0),
    ({"tools": [{"tool_id": "t", "stateless": False}]}, {"tools": [{"tool_id": "t"}]}, 1),
    ({"software": {"runtimes": [["a", "b"], ("c",), []]}}, {"software": {"runtimes": [("a", "b")]}}, 0),
    ({"software": {"frameworks": [("a", "b", "c")]}}, {"software": {"frameworks": [["a", "b"]]}}, 0),
    ({"models": [{"modalities": ["vision", "IMAGE", "Image"]}]}, {"models": [{"modalities": ["text", "image"]}]}, 0),
    ({"models": [{}]}, {"models": [{"modalities": ["text"]}]}, 0),
    ({"hardware": None, "software": None, "models": None, "tools": None, "limits": None}, {}, 0),
]


def test_stored_values_through_the_encoding(node):
    for a, b, delta in ENCODINGS:
        assert encoded_size(node, a) - encoded_size(node, b) == delta, (a, b)
    # Refusals keep nothing.
    assert node.find_nodes({}) == []


def test_nothing_announced_finds_nothing(node):
    assert node.find_nodes({}) == []
    assert node.find_nodes_scoped({}, {"kind": "same_subnet"}) == []


def test_latest_announcement_replaces_the_entry(node):
    node.announce_capabilities({"tags": ["v1"]})
    node.announce_capabilities({"tags": ["v2"]})
    assert node.find_nodes({"require_tags": ["v1"]}) == []
    assert node.find_nodes({"require_tags": ["v2"]}) == [node.node_id]


SCOPES = [
    # tags the node claims, scope dict, visible to itself
    ([], {}, True),
    ([], {"kind": "any", "tenant": 5}, True),          # keys of other kinds are not read
    ([], {"kind": "global_only"}, True),
    ([], {"kind": "globalOnly"}, True),
    ([], {"kind": "same_subnet"}, True),
    (["scope:subnet-local"], {"kind": "any"}, False),
    (["scope:subnet-local"], {"kind": "global_only"}, False),
    (["scope:subnet-local"], {"kind": "same_subnet"}, True),
    (["scope:subnet-local"], {"kind": "sameSubnet"}, True),
    (["scope:subnet-local"], {"kind": "Same_Subnet"}, False),  # case matters: any
    (["scope:tenant:acme"], {"kind": "global_only"}, False),
    (["scope:tenant:acme"], {"kind": "tenant", "tenant": "acme"}, True),
    (["scope:tenant:acme"], {"kind": "tenant", "tenant": "other"}, False),
    (["scope:tenant:acme"], {"kind": "tenant", "tenant": ""}, True),  # empty: any
    (["scope:tenant:acme"], {"kind": "tenants", "tenants": ("", "x", "acme")}, True),
    (["scope:tenant:acme"], {"kind": "tenants", "tenants": ["", "x"]}, False),
    (["scope:tenant:acme"], {"kind": "tenants", "tenants": [""]}, True),  # none left: any
    (["scope:tenant:acme"], {"kind": "tenants"}, True),
    (["scope:region:eu"], {"kind": "region", "region": "eu"}, True),
    (["scope:region:eu"], {"kind": "region", "region": "us"}, False),
    (["scope:region:eu"], {"kind": "regions", "regions": ["us", "eu"]}, True),
    (["scope:region:eu"], {"kind": "regions", "regions": ["us"]}, False),
    (["scope:region:eu"], {"kind": "tenant", "region": "us"}, True),  # tenant kind without tenant: any
]


def test_scope_kinds_on_own_node(node):
    for tags, scope, visible in SCOPES:
        node.announce_capabilities({"tags": tags})
        assert node.find_nodes_scoped({}, scope) == ([node.node_id] if visible else []), (tags, scope)


def test_announcement_reaches_a_connected_peer():
    policy = {"rules": [{"tag_prefix": "zone:", "level": 0, "values": {"eu": 1}}]}
    a = KivMesh(LOOPBACK, PSK, subnet=[1], subnet_policy=policy)
    b = KivMesh(LOOPBACK, PSK, subnet=[1], subnet_policy=policy)
    try:
        join(a, b)
        a.start()
        b.start()
        assert wait_for(lambda: a.peer_count() == 1 and b.peer_count() == 1)
        a.announce_capabilities({"tags": ["zone:eu", "scope:subnet-local"],
                                 "hardware": {"gpu": {"vendor": "Qualcomm", "vram_mb": 8}}})
        assert wait_for(lambda: b.find_nodes({"gpu_vendor": "QUALCOMM"}) == [a.node_id])
        assert b.find_nodes({"require_tags": ["zone:eu"], "min_vram_mb": 9}) == []
        # Subnet-local: hidden from every scope but same_subnet, where the bound subnet matches.
        assert b.find_nodes_scoped({}, {}) == []
        assert b.find_nodes_scoped({}, {"kind": "global_only"}) == []
        assert b.find_nodes_scoped({}, {"kind": "same_subnet"}) == [a.node_id]
        # b's own index holds only a's entry: b never announced.
        assert b.find_nodes({}) == [a.node_id]
    finally:
        a.shutdown()
        b.shutdown()


QUICK = {"heartbeat_interval_ms": 100, "session_timeout_ms": 300}

# A peer in a process of its own, which the test stops and resumes: it accepts the test's node,
# starts, announces, says so, and runs until its input ends.
PEER = r'''
import sys
from _kiv import KivMesh
m = KivMesh("127.0.0.1:0", sys.argv[1], heartbeat_interval_ms=100, session_timeout_ms=300)
print(repr(m).split("addr=")[1].split(",")[0], m.public_key, m.node_id, flush=True)
m.accept(int(sys.argv[2]))
m.start()
m.announce_capabilities({"tags": ["comes-back"]})
print("announced", flush=True)
sys.stdin.read()
m.shutdown()
'''


def test_a_peer_declared_failed_leaves_discovery_until_it_recovers():
    """A peer silent past three session time-outs is declared failed and leaves discovery; when
    its heartbeats come again (it was only stopped, as a busy machine may hold a process up) it
    is found again without announcing anew."""
    a = KivMesh(LOOPBACK, PSK, **QUICK)
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(_kiv.__file__)))
    peer = child_process.popen([sys.executable, "-c", PEER, PSK, str(a.node_id)], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, text=True, env=env)
    stopped = False
    try:
        addr, key, node_id = peer.stdout.readline().split()
        node_id = int(node_id)
        a.connect(addr, key, node_id)
        a.start()
        assert peer.stdout.readline() == "announced\n"
        tagged = {"require_tags": ["comes-back"]}
        assert wait_for(lambda: a.find_nodes(tagged) == [node_id], 30)

        os.kill(peer.pid, signal.SIGSTOP)
        stopped = True
        assert wait_for(lambda: a.find_nodes(tagged) == [], 30)
        os.kill(peer.pid, signal.SIGCONT)
        stopped = False
        assert wait_for(lambda: a.find_nodes(tagged) == [node_id], 30)
    finally:
        if stopped:
            os.kill(peer.pid, signal.SIGCONT)
        peer.stdin.close()
        try:
            peer.wait(timeout=60)
        finally:
            if peer.poll() is None:
                peer.kill()
                peer.wait()
            a.shutdown()


# ---- failures -------------------------------------------------------------------------------

CAPS_ERRORS = [
    ({"hardware": []}, TypeError, 'field "hardware" must be a dict'),
    ({"software": "linux"}, TypeError, 'field "software" must be a dict'),
    ({"limits": 1}, TypeError, 'field "limits" must be a dict'),
    ({"hardware": {"gpu": []}}, TypeError, 'field "gpu" must be a dict'),
    ({"models": ({},)}, TypeError, 'field "models" must be a list'),
    ({"tools": {}}, TypeError, 'field "tools" must be a list'),
    ({"hardware": {"additional_gpus": ()}}, TypeError, 'field "additional_gpus" must be a list'),
    ({"hardware": {"accelerators": "tpu"}}, TypeError, 'field "accelerators" must be a list'),
    ({"software": {"runtimes": (("a", "b"),)}}, TypeError, 'field "runtimes" must be a list'),
    ({"software": {"frameworks": {}}}, TypeError, 'field "frameworks" must be a list'),
    ({"software": {"drivers": "x"}}, TypeError, 'field "drivers" must be a list'),
    ({"models": [{}, None]}, TypeError, "models items must be dicts"),
    ({"tools": [[]]}, TypeError, "tools items must be dicts"),
    ({"hardware": {"additional_gpus": [1]}}, TypeError, "additional_gpus items must be dicts"),
    ({"hardware": {"accelerators": ["tpu"]}}, TypeError, "accelerators items must be dicts"),
    ({"hardware": {"cpu_cores": -1}}, OverflowError, "out of range integral type conversion attempted"),
    ({"hardware": {"memory_mb": 2**32}}, OverflowError, "out of range integral type conversion attempted"),
    ({"hardware": {"memory_mb": 2**63 - 1}}, OverflowError, "out of range integral type conversion attempted"),
    ({"hardware": {"memory_mb": -2**63}}, OverflowError, "out of range integral type conversion attempted"),
    ({"hardware": {"memory_mb": 2**64}}, OverflowError, None),  # the interpreter's own text
    ({"hardware": {"storage_mb": -1}}, OverflowError, None),
    ({"hardware": {"storage_mb": 2**64}}, OverflowError, None),
    ({"hardware": {"cpu_threads": "8"}}, TypeError, "cpu_threads"),  # read even without cores
    ({"hardware": {"memory_mb": 1.5}}, TypeError, "memory_mb"),
    ({"models": [{"loaded": 1}]}, TypeError, "loaded"),
    ({"tools": [{"stateless": 0}]}, TypeError, "stateless"),
    ({"models": [{"model_id": 5}]}, TypeError, "model_id"),
    ({"tags": "gpu"}, TypeError, "tags"),
    ({"tags": ["a", 1]}, TypeError, "tags"),
    ({"tags": {"a"}}, TypeError, "tags"),
    ({"software": {"runtimes": [("a", "b"), "ab"]}}, TypeError, "runtimes"),
    ({"software": {"runtimes": [("a", 2)]}}, TypeError, "runtimes"),
    ({"models": [{"modalities": "text"}]}, TypeError, "modalities"),
    ({"tools": [{"requires": [None]}]}, TypeError, "requires"),
    ({"hardware": {"gpu": {"vendor": "\ud800"}}}, UnicodeEncodeError, None),
    # The first failure in key order is the one raised.
    ({"limits": [], "hardware": {"cpu_cores": "x"}}, TypeError, "cpu_cores"),
    ({"tags": 5, "tools": [1]}, TypeError, "tools items must be dicts"),
]


@pytest.mark.parametrize("caps, exc, text", CAPS_ERRORS)
def test_capability_dict_errors(node, caps, exc, text):
    with pytest.raises(exc) as info:
        node.announce_capabilities(caps)
    if text is not None:
        if " " in text:
            assert str(info.value) == text
        else:
            assert f'"{text}"' in str(info.value)
    # Nothing was announced.
    assert node.find_nodes({}) == []


FILTER_ERRORS = [
    ({"require_tags": "gpu"}, TypeError, "require_tags"),
    ({"require_models": [1]}, TypeError, "require_models"),
    ({"min_memory_mb": -1}, OverflowError, "out of range integral type conversion attempted"),
    ({"min_vram_mb": 2**32}, OverflowError, "out of range integral type conversion attempted"),
    ({"require_gpu": 1}, TypeError, "require_gpu"),
    ({"gpu_vendor": 1}, TypeError, "gpu_vendor"),
    ({"require_modalities": [b"text"]}, TypeError, "require_modalities"),
]


@pytest.mark.parametrize("flt, exc, text", FILTER_ERRORS)
def test_filter_dict_errors(node, flt, exc, text):
    for call in (lambda: node.find_nodes(flt), lambda: node.find_nodes_scoped(flt, {})):
        with pytest.raises(exc) as info:
            call()
        assert str(info.value) == text if " " in text else f'"{text}"' in str(info.value)


@pytest.mark.parametrize("scope, text", [
    ({"kind": 1}, "kind"),
    ({"kind": "tenant", "tenant": 5}, "tenant"),
    ({"kind": "tenants", "tenants": "acme"}, "tenants"),
    ({"kind": "region", "region": ["eu"]}, "region"),
    ({"kind": "regions", "regions": [None]}, "regions"),
])
def test_scope_dict_errors(node, scope, text):
    with pytest.raises(TypeError) as info:
        node.find_nodes_scoped({}, scope)
    assert f'"{text}"' in str(info.value)


def test_argument_checks_and_their_order(node):
    for call, name in [
        (lambda: node.announce_capabilities([]), "caps"),
        (lambda: node.find_nodes(None), "filter"),
        (lambda: node.find_nodes_scoped([], {}), "filter"),
        (lambda: node.find_nodes_scoped({}, []), "scope"),
        (lambda: node.find_nodes_scoped([], []), "filter"),
    ]:
        with pytest.raises(TypeError, match=f"^argument '{name}': "):
            call()
    with pytest.raises(TypeError):
        node.find_nodes()
    with pytest.raises(TypeError):
        node.find_nodes_scoped({})

    class Caps(dict):
        pass

    node.announce_capabilities(caps=Caps(tags=["sub"]))
    assert node.find_nodes(filter=Caps(require_tags=["sub"])) == [node.node_id]
    assert node.find_nodes_scoped(filter={}, scope=Caps(kind="global_only")) == [node.node_id]

    node.shutdown()
    # After shutdown: a wrongly typed dict value is never read, while a non-dict is still refused first.
    for call in (lambda: node.announce_capabilities({"hardware": 5}), lambda: node.find_nodes({"require_gpu": 1}),
                 lambda: node.find_nodes_scoped({}, {"kind": 1})):
        with pytest.raises(RuntimeError, match="^MeshNode has been shut down$"):
            call()
    with pytest.raises(TypeError, match="^argument 'caps': "):
        node.announce_capabilities([])


def test_conversions_that_mutate_their_containers_are_safe(node):
    hw = {"cpu_cores": 4}
    hw["cpu_threads"] = Mutator(hw, 8)
    hw["memory_mb"] = 4096  # gone by the time it is read
    models = [{"model_id": "m1"}, {"model_id": "m2"}]
    models[0]["context_length"] = Mutator(models, 100)
    caps = {"hardware": hw, "models": models, "tags": ["t"]}
    node.announce_capabilities(caps)
    assert node.find_nodes({"require_tags": ["t"], "require_models": ["m2"]}) == [node.node_id]
    assert node.find_nodes({"min_memory_mb": 1}) == []

    flt = {"require_tags": ["t"]}
    flt["min_memory_mb"] = Mutator(flt, 0)
    assert node.find_nodes(flt) == [node.node_id]


@pytest.mark.parametrize("vendor, want", [
    ("nvidia", "nvidia"), ("NVIDIA", "nvidia"), ("Amd", "amd"), ("iNtEl", "intel"), ("Apple", "apple"),
    ("Qualcomm", "qualcomm"), ("", "unknown"), (" nvidia", "unknown"), ("nvidia\0", "unknown"), ("acme", "unknown"),
])
def test_normalize_gpu_vendor(vendor, want):
    assert _kiv.normalize_gpu_vendor(vendor) == want
    assert _kiv.normalize_gpu_vendor(vendor=vendor) == want


def test_normalize_gpu_vendor_errors():
    with pytest.raises(TypeError, match="^argument 'vendor': "):
        _kiv.normalize_gpu_vendor(None)
    with pytest.raises(TypeError):
        _kiv.normalize_gpu_vendor()
    with pytest.raises(UnicodeEncodeError):
        _kiv.normalize_gpu_vendor("\udcff")


def test_signatures_and_docstrings():
    assert KivMesh.announce_capabilities.__text_signature__ == "($self, caps)"
    assert KivMesh.find_nodes.__text_signature__ == "($self, filter)"
    assert KivMesh.find_nodes_scoped.__text_signature__ == "($self, filter, scope)"
    assert _kiv.normalize_gpu_vendor.__text_signature__ == "(vendor)"
    assert KivMesh.announce_capabilities.__doc__.startswith(
        "Announce this node's capabilities to every directly-\nconnected peer. Also self-indexes")
    assert KivMesh.find_nodes.__doc__ == (
        "Query the local capability index. Returns node ids\n(including our own when we self-match) whose latest\n"
        "announcement matches `filter`.")
    assert len(KivMesh.find_nodes_scoped.__doc__.splitlines()) == 8
    assert _kiv.normalize_gpu_vendor.__doc__.splitlines()[0] == (
        "Normalize a GPU vendor string to its canonical lowercase form.")
