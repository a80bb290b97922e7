# The Transformers server script under Debian's python3 with the stub torch/transformers
# packages: its pure helpers in-process, its command line and HTTP interface as a real process.
import asyncio
import base64
import functools
import http.client
import io
import json
import math
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
STUBS = os.path.join(HERE, "python_stubs")
SCRIPT = os.path.join(os.path.dirname(os.path.dirname(HERE)), "runtime", "server.py")
sys.path.insert(0, STUBS)
sys.path.insert(0, os.path.dirname(SCRIPT))

import server  # noqa: E402
import torch  # noqa: E402

GIB = 1024 ** 3
# Loopback requests must never go through a proxy of the environment.
OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_model(folder, fake, architectures=("StubForCausalLM",), **config):
    os.makedirs(folder, exist_ok=True)
    data = {"architectures": list(architectures), "max_position_embeddings": 64, "_fake": fake}
    data.update(config)
    with open(os.path.join(folder, "config.json"), "w", encoding="utf-8") as handle:
        json.dump(data, handle)
    # Empty weights: the CPU load's RAM check then passes however little memory the machine has free.
    open(os.path.join(folder, "model.safetensors"), "wb").close()


def child_env():
    env = dict(os.environ)
    env.pop("PYTHONHOME", None)
    env["PYTHONPATH"] = STUBS
    env["PYTHONIOENCODING"] = "utf-8"
    return env


def run_script(*args):
    return subprocess.run([sys.executable, "-u", SCRIPT] + list(args), env=child_env(), capture_output=True,
                          text=True, timeout=30)


class Helpers(unittest.TestCase):
    def setUp(self):
        server.args = server.build_main_parser().parse_args(["--model-path", "/m"])
        server.custom_args = server.parse_custom_model_args([])

    def test_custom_options(self):
        parse = server.parse_custom_model_args
        self.assertIs(parse(["--low-cpu-mem-usage"]).low_cpu_mem_usage, True)
        self.assertIs(parse(["--low-cpu-mem-usage", "off"]).low_cpu_mem_usage, False)
        self.assertIs(parse(["--use-safetensors", " YES "]).use_safetensors, True)
        self.assertEqual(parse(["--max-memory", "cuda:0=12GiB,cpu=48GiB"]).max_memory, {"cuda:0": "12GiB", "cpu": "48GiB"})
        self.assertIsNone(parse(["--max-memory", ""]).max_memory)
        cases = [
            (["--low-cpu-mem-usage", "maybe"], "Transformers 自定义参数无效或不受支持。请检查参数名称和取值。"),
            (["--max-memory", "cuda:0=12GiB,"], "--max-memory 格式应为 cuda:0=12GiB,cpu=48GiB。"),
            (["--load-in-4bit", "--load-in-8bit"], "--load-in-4bit 和 --load-in-8bit 不能同时使用。"),
            (["--device-map=everywhere"], "Transformers 自定义参数无效或不受支持。请检查参数名称和取值。"),
            (["--offload"], "Transformers 自定义参数无效或不受支持。请检查参数名称和取值。"),
        ]
        for tokens, text in cases:
            with self.subTest(tokens=tokens):
                with self.assertRaises(server.CustomArgsError) as caught:
                    parse(tokens)
                self.assertEqual(str(caught.exception), text)

    def test_sizes_contexts_and_memory_keys(self):
        self.assertEqual(server._format_gib(12 * GIB), "12.00GiB")
        self.assertEqual(server._format_gib(-5), "0.00GiB")
        self.assertEqual(server.normalise_max_memory({" CUDA:1 ": "8GiB", "cuda": "4GiB", "cpu": "1GiB", "2": "x", "mps": "y"}),
                         {1: "8GiB", 0: "4GiB", "cpu": "1GiB", 2: "x", "mps": "y"})
        with self.assertRaisesRegex(RuntimeError, "无效的 max-memory GPU 设备编号：cuda:x"):
            server.normalise_max_memory({"cuda:x": "1GiB"})

        class Config:
            max_position_embeddings = 2048
            rope_scaling = None
        self.assertEqual(server.effective_context(Config(), 8192), 2048)
        Config.rope_scaling = {"type": "linear"}
        self.assertEqual(server.effective_context(Config(), 8192), 8192)

    def test_automatic_budget_reserves_room_for_the_desktop(self):
        original = (torch.cuda.is_available, torch.cuda.device_count, torch.cuda.mem_get_info, server._read_system_memory_bytes)
        try:
            torch.cuda.is_available = staticmethod(lambda: True)
            torch.cuda.device_count = staticmethod(lambda: 2)
            torch.cuda.mem_get_info = staticmethod(lambda i: [(7 * GIB, 8 * GIB), (24 * GIB, 24 * GIB)][i])
            server._read_system_memory_bytes = lambda: (64 * GIB, 64 * GIB)
            server.MODEL_PATH = tempfile.mkdtemp()
            budget, spill = server._build_automatic_memory_budget()
            self.assertEqual(budget[0], 6 * GIB)
            self.assertEqual(budget[1], 24 * GIB - int(24 * GIB * 0.10))
            self.assertEqual(budget["cpu"], 64 * GIB - int(64 * GIB * 0.15))
            self.assertFalse(spill)
            # The application's measured total caps the live figure.
            server.args.hardware_profile = json.dumps({"ram_total_bytes": 16 * GIB, "gpu_total_bytes": [4 * GIB]})
            budget, _ = server._build_automatic_memory_budget()
            self.assertEqual(budget[0], 3 * GIB)
            self.assertEqual(budget["cpu"], 12 * GIB)
        finally:
            torch.cuda.is_available, torch.cuda.device_count, torch.cuda.mem_get_info, server._read_system_memory_bytes = original

    def test_cpu_threads_leave_one_core_and_stop_at_eight(self):
        self.assertEqual(server._configure_cpu_threads({"cpu_cores": 4, "cpu_threads": 8}), 3)
        self.assertEqual(server._configure_cpu_threads({"cpu_cores": 32}), 8)
        self.assertEqual(server._configure_cpu_threads({"cpu_cores": 1}), 1)
        self.assertEqual(torch._threads["inter"], 1)


class ModelInputs(unittest.TestCase):
    def test_inputs_follow_the_model_s_signatures(self):
        class Causal:
            main_input_name = "input_ids"

            def forward(self, input_ids=None, attention_mask=None):
                pass

            def prepare_inputs_for_generation(self, input_ids, attention_mask=None, **kwargs):
                pass

            def generate(self, inputs=None, streamer=None, **kwargs):
                pass

        class OpenForward(Causal):
            def forward(self, input_ids=None, **kwargs):
                pass

        class OwnGenerate(Causal):
            # Remote code whose generate takes what its forward does not.
            def generate(self, input_ids=None, pixel_values=None, image_bound=None, **kwargs):
                pass

        class Encoder:
            def forward(self, input_features=None, attention_mask=None):
                pass

        class Speech(Causal):
            main_input_name = "input_features"

            class config:
                is_encoder_decoder = True

            def forward(self, input_features=None, decoder_input_ids=None):
                pass

            def get_encoder(self):
                return Encoder()

        class Unreadable(Causal):
            forward = staticmethod(max)  # a builtin without a readable signature

        batch = {"input_ids": 1, "attention_mask": 2, "token_type_ids": 3, "pixel_values": 4, "input_features": 5}
        cases = [
            (Causal, False, ["attention_mask", "input_ids"]),
            (Causal, True, ["attention_mask", "input_ids"]),
            # Any keyword reaches a forward with **kwargs; generate still checks names.
            (OpenForward, False, sorted(batch)),
            (OpenForward, True, ["attention_mask", "input_ids"]),
            (OwnGenerate, True, ["attention_mask", "input_ids", "pixel_values"]),
            (Speech, True, ["attention_mask", "input_features", "input_ids"]),
            (Speech, False, ["input_features"]),
            (Unreadable, False, sorted(batch)),
        ]
        saved = server.model
        self.addCleanup(lambda: setattr(server, "model", saved))
        for kind, generating, kept in cases:
            with self.subTest(model=kind.__name__, generating=generating):
                server.model = kind()
                self.assertEqual(sorted(server.model_inputs(batch, generating)), kept)


class Slots(unittest.TestCase):
    def test_slots_pass_to_the_longest_waiter_and_bound_the_queue(self):
        async def scenario():
            loop = asyncio.get_running_loop()
            slots = server.GenerationSlots(1, 2)
            first = slots.join(loop)
            self.assertTrue(first.done())
            second, third = slots.join(loop), slots.join(loop)
            with self.assertRaises(server.HTTPException) as refused:
                slots.join(loop)
            self.assertEqual((refused.exception.status_code, refused.exception.detail), (503, "等待生成的请求过多，请稍后重试"))
            slots.give_up(second)  # a waiter that leaves
            self.assertEqual((second.cancelled(), third.done()), (True, False))
            slots.leave()  # the first generation ends: its slot passes to the next waiter
            self.assertTrue(third.done())
            fourth = slots.join(loop)
            self.assertFalse(fourth.done())
            slots.give_up(third)  # given a slot but never started: it passes on
            self.assertTrue(fourth.done())
            slots.leave()
            self.assertEqual((slots.running, len(slots.waiting)), (0, 0))
            self.assertTrue(slots.join(loop).done())
        asyncio.run(scenario())

    def test_offloaded_or_8bit_models_generate_one_answer_at_a_time(self):
        class Placed:
            def __init__(self, placement):
                self.hf_device_map = placement
        saved = (server.model, server.custom_args)
        self.addCleanup(lambda: setattr(server, "model", saved[0]) or setattr(server, "custom_args", saved[1]))
        server.custom_args = server.parse_custom_model_args([])
        cases = [(None, server.GENERATION_SLOTS), ({"": "cpu"}, server.GENERATION_SLOTS),
                 ({"a": 0, "b": 1}, server.GENERATION_SLOTS), ({"a": 0, "b": "cpu"}, 1), ({"a": "cpu", "b": "disk"}, 1),
                 ({"a": "cuda:0", "b": "disk"}, 1)]
        for placement, slots in cases:
            with self.subTest(placement=placement):
                server.model = Placed(placement) if placement is not None else object()
                self.assertEqual(server.slot_count(), slots)
        server.custom_args = server.parse_custom_model_args(["--load-in-8bit"])
        server.model = object()
        self.assertEqual(server.slot_count(), 1)


class WaitingBounds(unittest.TestCase):
    """The script's application served in this process, with one slot and short waits: a request
    that waits too long, for a slot or for its next piece, ends with an error, never as an empty success;
    a shutdown's stop fails only the answers it cut."""

    NAMES = ("GENERATION_SLOTS", "WAITING_LIMIT", "WAIT_SECONDS", "KEEPALIVE_SECONDS", "_slots", "args", "custom_args",
             "MODEL_PATH", "MODEL_NAME", "model", "tokenizer", "processor", "model_kind", "load_error",
             "shutdown_began")

    def serve(self, fake, context=16):
        import uvicorn
        saved = {name: getattr(server, name) for name in self.NAMES}
        self.addCleanup(lambda: [setattr(server, name, value) for name, value in saved.items()])
        directory = tempfile.TemporaryDirectory()
        self.addCleanup(directory.cleanup)
        self.gate = os.path.join(directory.name, "gate")
        self.addCleanup(lambda: open(self.gate, "w").close())
        folder = os.path.join(directory.name, "model")
        write_model(folder, dict(fake, hold_gate=self.gate), max_position_embeddings=context)
        server.GENERATION_SLOTS, server.WAITING_LIMIT, server.WAIT_SECONDS, server.KEEPALIVE_SECONDS = 1, 1, 2, 0.5
        server._slots = server.model = server.tokenizer = server.processor = server.load_error = None
        server.shutdown_began = threading.Event()
        app = server.main(["--model-path", folder, "--device=cpu", "--max-memory=cpu=1GiB",
                           "--max-context={}".format(context)])
        for _ in range(2400):
            if server.model is not None or server.load_error is not None:
                break
            time.sleep(0.025)
        self.assertIsNotNone(server.model, server.load_error)
        self.port = free_port()
        running = uvicorn.Server(uvicorn.Config(app, host="127.0.0.1", port=self.port, log_level="warning"))
        running.install_signal_handlers = lambda: None
        thread = threading.Thread(target=running.run, daemon=True)
        thread.start()

        def stop():
            running.should_exit = True
            thread.join(60)
        self.addCleanup(stop)
        for _ in range(2400):
            if running.started:
                break
            time.sleep(0.025)
        self.assertTrue(running.started)

    def post(self, body, stream=False):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        self.addCleanup(connection.close)
        connection.request("POST", "/v1/chat/completions", json.dumps(dict(body, stream=stream)),
                           {"Content-Type": "application/json"})
        reply = connection.getresponse()
        reply.connection = connection
        return reply

    def test_a_request_waiting_too_long_for_a_slot_ends_with_an_error(self):
        # The answer goes on, a word every 50 ms, until the gate opens or it is stopped.
        self.serve({"endless": True, "token_delay": 0.05}, context=1000000)
        open(self.gate, "w").close()
        ask = {"messages": [{"role": "user", "content": "go"}]}
        holder = self.post(ask, stream=True)  # holds the only slot until it is closed
        self.assertEqual(holder.status, 200)
        seen = b""
        while b'"content"' not in seen:
            seen += holder.read1(4096)
        waiting = self.post(ask, stream=True)
        self.assertEqual(waiting.status, 200)  # the stream begins at once, then tells it waits
        self.assertEqual(waiting.read1(4096), b": waiting\n\n")
        crowded = self.post(ask)
        refusal(self, (crowded.status, crowded.read().decode()), 503, "等待生成的请求过多，请稍后重试", "server_overloaded")
        rest = waiting.read().decode()
        events = events_of(rest)
        self.assertEqual(events, ['{"error": {"message": "等待空闲的生成位置超过 2 秒，请稍后重试"}}', "[DONE]"], rest)
        late = self.post(ask)
        refusal(self, (late.status, late.read().decode()), 503, "等待空闲的生成位置超过 2 秒，请稍后重试", "generation_timeout")
        holder.close()
        holder.connection.close()
        # Its generation stops and gives the slot back.
        answer = self.post(dict(ask, max_tokens=1))
        self.assertEqual((answer.status, json.loads(answer.read())["choices"][0]["message"]["content"]), (200, "hello"))

    def test_a_stream_without_new_text_ends_with_an_error(self):
        self.serve({})  # after its first word the answer holds until the gate opens
        reply = self.post({"messages": [{"role": "user", "content": "go"}]}, stream=True)
        events = events_of(reply.read().decode())
        self.assertEqual(json.loads(events[0])["choices"][0]["delta"]["content"], "hello ")
        self.assertEqual(events[1:], ['{"error": {"message": "2 秒内没有生成新的文本，生成已停止"}}', "[DONE]"])
        # The stop reached the generation, which gave its slot back.
        answer = self.post({"messages": [{"role": "user", "content": "go"}], "max_tokens": 1})
        self.assertEqual((answer.status, json.loads(answer.read())["choices"][0]["message"]["content"]), (200, "hello"))

    def test_a_shutdown_fails_only_the_answers_it_cut(self):
        # The shutdown's stop comes either before the stub's generate runs (it stops at its first
        # word) or once it has returned a whole answer, before the reply is built.
        self.serve({})
        open(self.gate, "w").close()
        generate = server.model.generate
        ask = {"messages": [{"role": "user", "content": "go"}], "max_tokens": 2}
        for when in ("before", "after"):
            @functools.wraps(generate)
            def stopping_generate(*values, **options):
                if when == "before":
                    server.stop_all_generations()
                output = generate(*values, **options)
                if when == "after":
                    server.stop_all_generations()
                return output
            server.model.generate = stopping_generate
            with self.subTest(stop=when, stream=False):
                server.shutdown_began.clear()  # each case stands for a shutdown of its own
                reply = self.post(ask)
                got = (reply.status, reply.read().decode())
                if when == "before":
                    refusal(self, got, 503, "请求已取消：服务正在停止", "server_shutting_down")
                else:
                    self.assertEqual(got[0], 200, got[1])
                    self.assertEqual(json.loads(got[1])["choices"][0],
                                     {"index": 0, "message": {"role": "assistant", "content": "hello from"},
                                      "finish_reason": "length"})
            with self.subTest(stop=when, stream=True):
                server.shutdown_began.clear()
                reply = self.post(ask, stream=True)
                events = events_of(reply.read().decode())
                self.assertEqual(events[-1], "[DONE]")
                if when == "before":
                    self.assertEqual(events[:-1], ['{"error": {"message": "请求已取消：服务正在停止"}}'])
                else:
                    chunks = [json.loads(event) for event in events[:-1]]
                    self.assertEqual("".join(c["choices"][0]["delta"].get("content", "") for c in chunks), "hello from ")
                    self.assertEqual([c["choices"][0]["finish_reason"] for c in chunks], [None, None, "length"])

    def test_no_answer_starts_once_a_shutdown_began(self):
        # The server still reads requests on open connections for a moment after the signal: one
        # read then, with no answer of its own running to stop, is refused and generates nothing.
        self.serve({})
        open(self.gate, "w").close()
        generate = server.model.generate
        calls = []

        @functools.wraps(generate)
        def counted_generate(*values, **options):
            calls.append(1)
            return generate(*values, **options)
        server.model.generate = counted_generate
        ask = {"messages": [{"role": "user", "content": "go"}]}  # as the page asks: no answer limit
        kept = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        self.addCleanup(kept.close)
        kept.request("GET", "/health")
        self.assertEqual(kept.getresponse().read(), b'{"status":"ok","model":"Kembry Model","kind":"text-generation"}')
        server.stop_all_generations()
        kept.request("POST", "/v1/chat/completions", json.dumps(ask), {"Content-Type": "application/json"})
        reply = kept.getresponse()
        refusal(self, (reply.status, reply.read().decode()), 503, "请求已取消：服务正在停止", "server_shutting_down")
        reply = self.post(ask, stream=True)
        self.assertEqual(reply.status, 200)
        self.assertEqual(events_of(reply.read().decode()), ['{"error": {"message": "请求已取消：服务正在停止"}}', "[DONE]"])
        self.assertEqual(calls, [])
        # Neither kept the only slot.
        server.shutdown_began.clear()
        answer = self.post(dict(ask, max_tokens=1))
        self.assertEqual((answer.status, json.loads(answer.read())["choices"][0]["message"]["content"]), (200, "hello"))
        self.assertEqual(calls, [1])


class ModelKinds(unittest.TestCase):
    """Architectures (config fixtures) to the kind and auto class the script loads them with."""

    def load(self, architectures, fake=None, **config):
        folder = tempfile.mkdtemp()
        self.addCleanup(lambda: __import__("shutil").rmtree(folder, ignore_errors=True))
        write_model(folder, fake or {}, architectures=architectures, **config)
        server.args = server.build_main_parser().parse_args(["--model-path", folder, "--device=cpu"])
        server.custom_args = server.parse_custom_model_args(["--max-memory=cpu=1GiB"])
        server.MODEL_PATH = folder
        server.model = server.tokenizer = server.processor = server.load_error = None
        server.model_kind = "text-generation"
        server.load_model()
        return server.model_kind, server.model.loader

    def test_kind_table(self):
        no_causal = {"fail_classes": ["AutoModelForCausalLM"]}
        cases = [
            (["WhisperForConditionalGeneration"], {}, {"is_encoder_decoder": True},
             ("audio-transcription", "AutoModelForSpeechSeq2Seq")),
            (["LlavaForConditionalGeneration"], {}, {"vision_config": {}},
             ("vision-language-generation", "AutoModelForImageTextToText")),
            (["Qwen2VLForConditionalGeneration"], {}, {}, ("vision-language-generation", "AutoModelForImageTextToText")),
            # An encoder-decoder with a vision configuration stays a vision-language model.
            (["Florence2ForConditionalGeneration"], {}, {"is_encoder_decoder": True, "vision_config": {}},
             ("vision-language-generation", "AutoModelForImageTextToText")),
            (["T5ForConditionalGeneration"], {}, {"is_encoder_decoder": True}, ("seq2seq-generation", "AutoModelForSeq2SeqLM")),
            (["BartForConditionalGeneration"], {}, {"is_encoder_decoder": True}, ("seq2seq-generation", "AutoModelForSeq2SeqLM")),
            (["MarianMTModel"], {}, {"is_encoder_decoder": True}, ("seq2seq-generation", "AutoModelForSeq2SeqLM")),
            (["SomeSeq2SeqLM"], {}, {}, ("seq2seq-generation", "AutoModelForSeq2SeqLM")),
            # The usual NLI classifier: an encoder-decoder configuration with a classification head.
            (["BartForSequenceClassification"], {}, {"is_encoder_decoder": True},
             ("sequence-classification", "AutoModelForSequenceClassification")),
            (["BertForSequenceClassification"], {}, {}, ("sequence-classification", "AutoModelForSequenceClassification")),
            # Encoders, bare base models and encoder heads: the generic class, even where the library
            # would also offer a causal class (BERT, RoBERTa) with an untrained head.
            (["T5EncoderModel"], {}, {"is_encoder_decoder": True}, ("feature-extraction", "T5EncoderModel")),
            (["T5ForTokenClassification"], no_causal, {"is_encoder_decoder": True}, ("feature-extraction", "AutoModel")),
            (["BertModel"], {}, {}, ("feature-extraction", "AutoModel")),
            (["XLMRobertaModel"], {}, {}, ("feature-extraction", "AutoModel")),
            (["BertForMaskedLM"], {}, {}, ("feature-extraction", "AutoModel")),
            (["BertForTokenClassification"], {}, {}, ("feature-extraction", "AutoModel")),
            (["LlamaModel"], {}, {}, ("feature-extraction", "AutoModel")),
            # Remote code that names its base class but registers a causal one.
            (["ChatGLMModel"], {}, {"auto_map": {"AutoModelForCausalLM": "modeling_chatglm.ChatGLMForConditionalGeneration"}},
             ("text-generation", "AutoModelForCausalLM")),
            (["GPT2LMHeadModel"], {}, {}, ("text-generation", "AutoModelForCausalLM")),
            (["T5WithLMHeadModel"], {}, {"is_encoder_decoder": True}, ("seq2seq-generation", "AutoModelForSeq2SeqLM")),
            (["EncoderDecoderModel"], {}, {"is_encoder_decoder": True}, ("seq2seq-generation", "AutoModelForSeq2SeqLM")),
            # Unknown names keep the causal-then-generic order.
            (["MysteryNet"], no_causal, {}, ("feature-extraction", "AutoModel")),
            (["LlamaForCausalLM"], {}, {}, ("text-generation", "AutoModelForCausalLM")),
            ([], {}, {}, ("text-generation", "AutoModelForCausalLM")),
        ]
        for architectures, fake, config, expected in cases:
            with self.subTest(architectures=architectures, config=config):
                self.assertEqual(self.load(architectures, fake, **config), expected)


class CommandLine(unittest.TestCase):
    def test_exit_codes(self):
        missing = run_script("--port", "1")
        self.assertEqual(missing.returncode, 2)
        self.assertIn("--model-path", missing.stderr)
        # No prefixes: "--po" cannot stand for "--port"; it reaches the custom parser and fails.
        prefix = run_script("--model-path=/m", "--po", "1")
        self.assertEqual(prefix.returncode, 1)
        self.assertIn("Transformers 自定义参数解析失败：Transformers 自定义参数无效或不受支持。", prefix.stderr)
        both = run_script("--model-path=/m", "--load-in-4bit", "--load-in-8bit")
        self.assertEqual(both.returncode, 1)
        self.assertIn("Transformers 自定义参数解析失败：--load-in-4bit 和 --load-in-8bit 不能同时使用。", both.stderr)


class Server:
    def __init__(self, folder, *extra, script=SCRIPT):
        self.port = free_port()
        self.log = open(os.path.join(folder, "..", "server.log"), "w")
        self.process = subprocess.Popen([sys.executable, "-u", script, "--model-path=" + folder, "--model-name=Stub",
                                         "--port={}".format(self.port), "--max-context=16"] + list(extra),
                                        env=child_env(), stdout=self.log, stderr=subprocess.STDOUT)

    def request(self, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request("http://127.0.0.1:{}{}".format(self.port, path), data=data,
                                         headers={"Content-Type": "application/json"})
        try:
            with OPENER.open(request, timeout=10) as reply:
                return reply.status, reply.read().decode()
        except urllib.error.HTTPError as error:
            return error.code, error.read().decode()

    def wait_health(self, until):
        seen = []
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            try:
                status, body = self.request("/health")
                health = json.loads(body)
                if not seen or seen[-1] != health:
                    seen.append(health)
                if until(health):
                    return seen
            except OSError:
                pass
            time.sleep(0.025)
        raise AssertionError("server never reached the state; saw {}".format(seen))

    def log_text(self):
        with open(self.log.name, "r", encoding="utf-8", errors="replace") as handle:
            return handle.read()

    def wait_log(self, text):
        for _ in range(2400):
            if text in self.log_text():
                return
            time.sleep(0.025)
        raise AssertionError("the server never logged {!r}; log:\n{}".format(text, self.log_text()))

    def open_stream(self, body):
        """Starts a streamed request and reads until its first event; returns the open connection."""
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        connection.request("POST", "/v1/chat/completions", json.dumps(body), {"Content-Type": "application/json"})
        reply = connection.getresponse()
        if reply.status != 200:
            raise AssertionError("the stream was refused: {} {}".format(reply.status, reply.read()))
        seen = b""
        while b"data: " not in seen:
            part = reply.read1(4096)
            if not part:
                raise AssertionError("the stream ended before its first event: {!r}".format(seen))
            seen += part
        return connection, reply

    def close(self):
        self.process.kill()
        self.process.wait()
        self.log.close()


def events_of(stream):
    return [line[6:] for line in stream.split("\n\n") if line.startswith("data: ")]


def refusal(test, reply, status, detail, code=None):
    """A refused request: the status, "detail" as before, and the same text as an OpenAI-style error
    whose code says the cause."""
    test.assertEqual(reply[0], status, reply[1])
    body = json.loads(reply[1])
    test.assertEqual(body["detail"], detail)
    test.assertEqual(body["error"]["message"], detail)
    test.assertEqual(body["error"]["type"], "invalid_request_error" if status < 500 else "server_error")
    if code is None:
        test.assertIsInstance(body["error"]["code"], str)
    else:
        test.assertEqual(body["error"]["code"], code)


class Http(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.model = os.path.join(self.dir.name, "model")

    def tearDown(self):
        self.dir.cleanup()

    def serve(self, fake, *extra, **config):
        write_model(self.model, fake, **config)
        # A memory limit of its own: the pure-CPU check must not depend on this machine's free memory.
        running = Server(self.model, "--device=cpu", "--max-memory=cpu=1GiB", *extra)
        self.addCleanup(running.close)
        return running

    def test_loading_then_chat_plain_and_streamed(self):
        gate = os.path.join(self.dir.name, "gate")
        srv = self.serve({"load_gate": gate})
        seen = srv.wait_health(lambda h: h.get("status") == "loading")
        self.assertEqual(seen[-1], {"status": "loading", "model": "Stub", "kind": "text-generation"})
        refusal(self, srv.request("/v1/chat/completions", {"messages": []}), 503, "模型仍在加载，请稍后重试", "model_loading")
        open(gate, "w").close()
        seen = srv.wait_health(lambda h: h.get("status") == "ok")
        self.assertEqual(seen[-1], {"status": "ok", "model": "Stub", "kind": "text-generation"})
        self.assertEqual(json.loads(srv.request("/v1/models")[1]),
                         {"object": "list", "data": [{"id": "Stub", "object": "model", "owned_by": "kembry"}]})
        status, page = srv.request("/")
        self.assertEqual(status, 200)
        self.assertIn("<title>Kembry · Transformers</title>", page)
        refusal(self, srv.request("/kembry-icon.png"), 404, "Kembry 图标文件不存在")

        def plain(reason="length", **body):
            body.setdefault("messages", [{"role": "user", "content": "one two three"}])
            status, text = srv.request("/v1/chat/completions", body)
            self.assertEqual(status, 200, text)
            reply = json.loads(text)
            self.assertEqual(reply["choices"][0]["finish_reason"], reason)
            return reply["choices"][0]["message"]["content"]

        # The stub answers its words, then its settings; the prompt is "user: one two three\nassistant:" (5 tokens).
        # An answer that fills its whole budget was cut: "length"; one that ends first: "stop".
        self.assertEqual(plain(max_tokens=0), "hello")
        text = plain("stop", temperature=0, top_p=1.5, max_tokens=100)
        self.assertIn("max_new_tokens=11 do_sample=False temperature=None top_p=1.0 prompt_tokens=5", text)
        self.assertIn("do_sample=True temperature=2.0 top_p=0.01", plain("stop", temperature=5, top_p=0, max_tokens=100))
        # Prompt and answer share the 16 positions: a prompt without room for the asked answer loses
        # its front; it keeps at least half the context, and without an asked length the answer
        # gets the rest and at least a quarter. (prompt, max_tokens) -> (kept prompt, new tokens)
        long_prompt = [{"role": "user", "content": "w " * 40}]  # 42 tokens
        short_prompt = [{"role": "user", "content": "one two three"}]  # 5 tokens
        for messages, limit, kept, new in [(long_prompt, 6, 10, 6), (long_prompt, 100, 8, 8), (long_prompt, None, 12, 4),
                                           (short_prompt, None, 5, 11), (short_prompt, 3, 5, 3)]:
            with self.subTest(prompt=len(messages[0]["content"]), max_tokens=limit):
                # The stand-in's whole answer is 10 words.
                text = plain("length" if new <= 10 else "stop", messages=messages, max_tokens=limit)
                self.assertEqual(len(text.split()), min(new, 10), text)
                last = [line for line in srv.log_text().splitlines() if line.startswith("[stub] generate ")][-1]
                self.assertIn("max_new_tokens={} ".format(new), last)
                self.assertTrue(last.endswith("prompt_tokens={}".format(kept)), last)
        # The newer name of the limit counts when max_tokens is absent, and only then.
        self.assertEqual(plain(max_completion_tokens=2), "hello from")
        self.assertEqual(plain(max_tokens=1, max_completion_tokens=3), "hello")

        status, stream = srv.request("/v1/chat/completions", {"messages": [{"role": "user", "content": [
            {"type": "text", "text": "hi"}, {"type": "image_url", "image_url": {"url": "https://x/y.png"}}]}],
            "stream": True, "max_tokens": 3})
        self.assertEqual(status, 200)
        events = events_of(stream)
        self.assertEqual(events[-1], "[DONE]")
        chunks = [json.loads(e) for e in events[:-1]]
        pieces, final = chunks[:-1], chunks[-1]
        self.assertEqual("".join(c["choices"][0]["delta"]["content"] for c in pieces), "hello from the ")
        self.assertEqual([c["choices"][0]["delta"]["generated_tokens"] for c in pieces], [1, 2, 3])
        self.assertEqual([c["choices"][0]["delta"].get("role") for c in pieces], ["assistant", None, None])
        self.assertTrue(all(c["choices"][0]["finish_reason"] is None for c in pieces))
        # The last chunk before [DONE] says why the answer ended.
        self.assertEqual(final["choices"][0], {"index": 0, "delta": {}, "finish_reason": "length"})
        status, stream = srv.request("/v1/chat/completions", {"messages": [{"role": "user", "content": "hi"}],
                                                              "stream": True})
        final = json.loads(events_of(stream)[-2])
        self.assertEqual(final["choices"][0]["finish_reason"], "stop", stream)

        status, stream = srv.request("/v1/chat/completions", {"messages": [{"role": "user", "content": [
            {"type": "image_url", "image_url": {"url": "data:image/png;base64,AAAA"}}]}], "stream": True})
        self.assertEqual(status, 200)
        events = events_of(stream)
        # A refused prompt: the error event and [DONE], no finish chunk.
        self.assertEqual(len(events), 2, events)
        self.assertEqual(events[-1], "[DONE]")
        self.assertIn("图片解析失败：", json.loads(events[-2])["error"]["message"])
        status, text = srv.request("/v1/chat/completions", {"messages": [{"role": "user", "content": [
            {"type": "image_url", "image_url": {"url": "data:image/png;base64,AAAA"}}]}]})
        self.assertEqual(status, 400)
        self.assertIn("图片解析失败：", json.loads(text)["detail"])
        self.assertIn("图片解析失败：", json.loads(text)["error"]["message"])
        status, text = srv.request("/v1/chat/completions", {"messages": "x"})
        self.assertEqual(status, 422)
        body = json.loads(text)
        self.assertEqual(body["detail"][0]["loc"], ["body", "messages"])
        self.assertTrue(body["error"]["message"].startswith("请求体格式无效：body.messages: "), body)
        refusal(self, srv.request("/v1/embeddings", {"input": 5}), 400, "input 必须是字符串或字符串数组")
        refusal(self, srv.request("/v1/embeddings", {"input": "a", "encoding_format": "int8"}), 400,
                "encoding_format 只能是 float 或 base64")

    def test_load_failure_and_other_kinds(self):
        srv = self.serve({"load_error": "boom"})
        seen = srv.wait_health(lambda h: h.get("status") == "error")
        error = "RuntimeError: 生成模型加载失败：boom；通用模型加载失败：boom"
        self.assertEqual(seen[-1], {"status": "error", "error": error})
        refusal(self, srv.request("/v1/chat/completions", {"messages": []}), 500, "模型加载失败：" + error)
        self.assertEqual(srv.request("/v1/models")[0], 200)
        srv.close()

        srv = self.serve({"fail_classes": ["AutoModelForCausalLM"]})
        srv.wait_health(lambda h: h.get("status") == "ok")
        self.assertEqual(json.loads(srv.request("/health")[1])["kind"], "feature-extraction")
        refusal(self, srv.request("/v1/chat/completions", {"messages": [{"role": "user", "content": "x"}]}), 400,
                "当前模型任务类型为 feature-extraction，不支持聊天生成接口")
        srv.close()

        # A class that refuses automatic device maps is loaded whole on the device instead; a map
        # the user asked for is kept, and its refusal is the load error.
        srv = self.serve({"no_split_classes": ["AutoModelForSequenceClassification"]}, "--device=auto",
                         architectures=("StubForSequenceClassification",))
        srv.wait_health(lambda h: h.get("status") == "ok")
        self.assertEqual(json.loads(srv.request("/health")[1])["kind"], "sequence-classification")
        loads = [line for line in srv.log_text().splitlines()
                 if line.startswith("[stub] AutoModelForSequenceClassification")]
        self.assertEqual(len(loads), 2, loads)
        self.assertIn('"device_map": "auto"', loads[0])
        self.assertNotIn("device_map", loads[1])
        self.assertNotIn("max_memory", loads[1])
        srv.close()
        srv = self.serve({"no_split_classes": ["AutoModelForSequenceClassification"]}, "--device=auto",
                         "--device-map=balanced", architectures=("StubForSequenceClassification",))
        health = srv.wait_health(lambda h: h.get("status") == "error")[-1]
        self.assertIn("does not support `device_map='balanced'`", health["error"])
        srv.close()

        # An encoder-decoder text model is served as seq2seq, not as a vision-language model; its
        # answer follows the decoder's start token, not the prompt.
        srv = self.serve({}, architectures=("T5ForConditionalGeneration",), is_encoder_decoder=True)
        srv.wait_health(lambda h: h.get("status") == "ok")
        self.assertEqual(json.loads(srv.request("/health")[1])["kind"], "seq2seq-generation")
        status, text = srv.request("/v1/chat/completions", {"messages": [{"role": "user", "content": "x y"}],
                                                            "max_tokens": 2})
        self.assertEqual(json.loads(text)["choices"][0]["message"]["content"], "hello from")
        self.assertEqual(json.loads(text)["choices"][0]["finish_reason"], "length")

    def test_inputs_the_model_does_not_take_are_dropped(self):
        # A plain fast tokenizer also returns token_type_ids. A causal model's forward does not name
        # them and the library's generate refuses them; a model that names them still gets them.
        causal = ["input_ids", "attention_mask", "position_ids", "past_key_values"]
        ask = {"messages": [{"role": "user", "content": "hi"}], "max_tokens": 2}
        for takes, given in ((causal, "attention_mask,input_ids"),
                             (causal + ["token_type_ids"], "attention_mask,input_ids,token_type_ids")):
            with self.subTest(given=given):
                srv = self.serve({"token_type_ids": True, "forward_inputs": takes})
                srv.wait_health(lambda h: h.get("status") == "ok")
                status, text = srv.request("/v1/chat/completions", ask)
                self.assertEqual(status, 200, text)
                self.assertEqual(json.loads(text)["choices"][0]["message"]["content"], "hello from")
                status, stream = srv.request("/v1/chat/completions", dict(ask, stream=True))
                events = events_of(stream)
                self.assertEqual(events[-1], "[DONE]")
                self.assertEqual(json.loads(events[-2])["choices"][0]["finish_reason"], "length", stream)
                self.assertEqual(srv.log_text().count("[stub] inputs of generate: {}\n".format(given)), 2, srv.log_text())
                srv.close()
        # Forward passes: what forward names is passed, the rest is dropped.
        cases = [
            ("BertModel", None, "/v1/embeddings", "attention_mask,input_ids,token_type_ids"),
            ("LlamaModel", ["input_ids", "attention_mask"], "/v1/embeddings", "attention_mask,input_ids"),
            ("BertForSequenceClassification", ["input_ids", "attention_mask"], "/v1/classify", "attention_mask,input_ids"),
        ]
        for architecture, takes, path, given in cases:
            with self.subTest(architecture=architecture, takes=takes):
                fake = {"token_type_ids": True}
                if takes:
                    fake["forward_inputs"] = takes
                srv = self.serve(fake, architectures=(architecture,))
                srv.wait_health(lambda h: h.get("status") == "ok")
                status, text = srv.request(path, {"input": ["a b", "c"]})
                self.assertEqual(status, 200, text)
                self.assertEqual(len(json.loads(text)["data"]), 2)
                self.assertIn("[stub] forward {}\n".format(given), srv.log_text())
                srv.close()

    def serve_endless(self):
        # Within a million positions the answer does not end by itself: only its stop event ends it.
        srv = self.serve({"endless": True, "token_delay": 0.02}, "--max-context=1000000", max_position_embeddings=1000000)
        srv.wait_health(lambda h: h.get("status") == "ok")
        return srv

    def test_a_stopped_stream_stops_generating(self):
        srv = self.serve_endless()
        ask = {"messages": [{"role": "user", "content": "go"}], "stream": True}
        connection, reply = srv.open_stream(ask)
        reply.close()
        connection.close()
        srv.wait_log("[stub] generation stopped")
        srv.wait_log("[生成] 请求已结束，生成提前停止")
        status, text = srv.request("/v1/chat/completions", {"messages": [{"role": "user", "content": "again"}],
                                                            "max_tokens": 1})
        self.assertEqual((status, json.loads(text)["choices"][0]["message"]["content"]), (200, "hello"))

        # A server shutdown ends a running stream and a running plain answer, so the process can
        # exit; both say they were cut, neither passes for a complete answer.
        connection, reply = srv.open_stream(ask)
        plain = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=30)
        plain.request("POST", "/v1/chat/completions", json.dumps(dict(ask, stream=False, max_tokens=10 ** 9)),
                      {"Content-Type": "application/json"})
        for _ in range(2400):
            if srv.log_text().count("[stub] generate ") == 4:
                break
            time.sleep(0.025)
        self.assertEqual(srv.log_text().count("[stub] generate "), 4, srv.log_text())
        srv.process.send_signal(signal.SIGTERM)
        rest = reply.read().decode()
        self.assertEqual(events_of(rest)[-2:], ['{"error": {"message": "请求已取消：服务正在停止"}}', "[DONE]"], rest[-300:])
        self.assertNotIn('"finish_reason": "', rest)
        connection.close()
        cut = plain.getresponse()
        refusal(self, (cut.status, cut.read().decode()), 503, "请求已取消：服务正在停止", "server_shutting_down")
        plain.close()
        srv.process.wait(timeout=60)
        self.assertEqual(srv.log_text().count("[stub] generation stopped"), 3)

    def test_an_abandoned_plain_answer_stops_and_frees_its_slot(self):
        srv = self.serve_endless()
        # As many abandoned answers as may generate at once: a follow-up can only be answered once
        # their generations have stopped and given back their slots.
        abandoned = []
        for n in range(server.GENERATION_SLOTS):
            connection = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=30)
            connection.request("POST", "/v1/chat/completions", json.dumps(
                {"messages": [{"role": "user", "content": "long {}".format(n)}], "max_tokens": 10 ** 9}),
                {"Content-Type": "application/json"})
            abandoned.append(connection)
        for _ in range(2400):
            if srv.log_text().count("[stub] generate ") == len(abandoned):
                break
            time.sleep(0.025)
        self.assertEqual(srv.log_text().count("[stub] generate "), len(abandoned), srv.log_text())
        for connection in abandoned:
            connection.sock.shutdown(socket.SHUT_RDWR)
            connection.close()
        for _ in range(2400):
            if srv.log_text().count("[生成] 请求已结束，生成提前停止") == len(abandoned):
                break
            time.sleep(0.025)
        self.assertEqual(srv.log_text().count("[stub] generation stopped"), len(abandoned), srv.log_text())
        status, text = srv.request("/v1/chat/completions", {"messages": [{"role": "user", "content": "now"}],
                                                            "max_tokens": 2})
        self.assertEqual((status, json.loads(text)["choices"][0]["message"]["content"]), (200, "hello from"), text)

    def test_forty_streams_at_once(self):
        # Each answer holds after its first word until the gate opens: the answers that have a slot
        # must deliver that word while the rest wait, and every stream gets its 200 at once.
        gate = os.path.join(self.dir.name, "gate")
        srv = self.serve({"hold_gate": gate})
        srv.wait_health(lambda h: h.get("status") == "ok")
        count = 40
        state = [{"status": None, "data": b""} for _ in range(count)]

        def read(n):
            connection = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=120)
            try:
                connection.request("POST", "/v1/chat/completions", json.dumps(
                    {"messages": [{"role": "user", "content": "go"}], "stream": True}), {"Content-Type": "application/json"})
                reply = connection.getresponse()
                state[n]["status"] = reply.status
                while True:
                    part = reply.read1(4096)
                    if not part:
                        break
                    state[n]["data"] += part
            finally:
                connection.close()

        readers = [threading.Thread(target=read, args=(n,), daemon=True) for n in range(count)]
        for reader in readers:
            reader.start()

        def first_pieces():
            return sum(1 for s in state if b'"content"' in s["data"])
        for _ in range(2400):
            if first_pieces() >= server.GENERATION_SLOTS and all(s["status"] == 200 for s in state):
                break
            time.sleep(0.025)
        self.assertEqual([s["status"] for s in state], [200] * count)
        # The held answers keep their slots: no other answer can have started.
        self.assertEqual(first_pieces(), server.GENERATION_SLOTS)
        self.assertFalse([s for s in state if b"[DONE]" in s["data"]])
        self.assertEqual(srv.request("/health")[0], 200)
        open(gate, "w").close()
        for reader in readers:
            reader.join(120)
        for n, s in enumerate(state):
            events = events_of(s["data"].decode())
            self.assertEqual(events[-1], "[DONE]", (n, s["data"][-300:]))
            chunks = [json.loads(e) for e in events[:-1]]
            self.assertFalse([c for c in chunks if "error" in c], chunks)
            text = "".join(c["choices"][0]["delta"].get("content", "") for c in chunks)
            self.assertTrue(text.startswith("hello from the stub model max_new_tokens=13 "), text)
            self.assertEqual(chunks[-1]["choices"][0]["finish_reason"], "stop")

    def test_embeddings_classification_and_transcription(self):
        srv = self.serve({}, architectures=("BertModel",))
        srv.wait_health(lambda h: h.get("status") == "ok")
        # Hidden states: [word length, 1] per token, [100, 100] for padding, which the mask leaves out.
        status, text = srv.request("/v1/embeddings", {"input": ["ab cdef", "xyz"]})
        self.assertEqual(status, 200, text)
        reply = json.loads(text)

        def unit(vector):
            norm = math.sqrt(sum(v * v for v in vector))
            return [v / norm for v in vector]
        expected = [unit([3.0, 1.0]), unit([3.0, 1.0])]
        self.assertEqual([d["index"] for d in reply["data"]], [0, 1])
        for got, want in zip(reply["data"], expected):
            self.assertEqual(got["object"], "embedding")
            for a, b in zip(got["embedding"], want):
                self.assertAlmostEqual(a, b, places=6)
        self.assertEqual(reply["usage"], {"prompt_tokens": 4, "total_tokens": 4})
        self.assertEqual(reply["model"], "Stub")
        # base64: little-endian float32 of the same vector.
        status, text = srv.request("/v1/embeddings", {"input": "abcd", "encoding_format": "base64"})
        packed = base64.b64decode(json.loads(text)["data"][0]["embedding"])
        for a, b in zip(struct.unpack("<2f", packed), unit([4.0, 1.0])):
            self.assertAlmostEqual(a, b, places=6)
        status, text = srv.request("/v1/embeddings", {"input": "abcd", "encoding_format": "float"})
        self.assertEqual(len(json.loads(text)["data"][0]["embedding"]), 2)
        refusal(self, srv.request("/v1/classify", {"input": "x"}), 400, "当前模型不是文本分类架构")
        srv.close()

        # Every label for every input, in class order; labels by number, by number as text, else the index.
        srv = self.serve({}, architectures=("BertForSequenceClassification",),
                         id2label={"0": "negative", "1": "positive", "x": "unused"})
        srv.wait_health(lambda h: h.get("status") == "ok")
        status, text = srv.request("/v1/classify", {"input": ["a b c", "d"]})
        self.assertEqual(status, 200, text)

        def softmax(values):
            total = sum(math.exp(v) for v in values)
            return [math.exp(v) / total for v in values]
        data = json.loads(text)["data"]
        self.assertEqual([entry["index"] for entry in data], [0, 1])
        for entry, words in zip(data, [3.0, 1.0]):
            self.assertEqual([label["label"] for label in entry["labels"]], ["negative", "positive", "2"])
            for label, score in zip(entry["labels"], softmax([words, 1.0, 0.0])):
                self.assertAlmostEqual(label["score"], score, places=6)
        srv.close()

        srv = self.serve({}, architectures=("WhisperForConditionalGeneration",), is_encoder_decoder=True)
        srv.wait_health(lambda h: h.get("kind") == "audio-transcription")
        sound = io.BytesIO()
        with wave.open(sound, "wb") as out:
            out.setnchannels(2)
            out.setsampwidth(2)
            out.setframerate(8000)
            out.writeframes(struct.pack("<8h", *([16384, 0] * 4)))
        audio = base64.b64encode(sound.getvalue()).decode()
        status, text = srv.request("/v1/audio/transcriptions", {"audio": "data:audio/wav;base64," + audio, "language": "fr"})
        self.assertEqual((status, json.loads(text)),
                         (200, {"text": "heard 4 samples at 8000 Hz mean=0.250 language=fr task=transcribe"}))
        status, text = srv.request("/v1/audio/transcriptions", {"audio": audio})
        self.assertEqual(json.loads(text), {"text": "heard 4 samples at 8000 Hz mean=0.250"})
        status, text = srv.request("/v1/audio/transcriptions", {"audio": "AAAA"})
        self.assertEqual(status, 500)
        self.assertTrue(json.loads(text)["detail"].startswith("语音识别失败："), text)


class StopSignals(unittest.TestCase):
    """SIGTERM to the script's process, on the uvicorn of this interpreter: newer releases call the
    exit handler as a plain signal handler, at any point of the event loop's thread."""

    def serve(self, script=SCRIPT):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        model = os.path.join(folder.name, "model")
        # The answer does not end by itself: only its stop event ends it.
        write_model(model, {"endless": True, "token_delay": 0.02}, max_position_embeddings=1000000)
        srv = Server(model, "--device=cpu", "--max-memory=cpu=1GiB", "--max-context=1000000", script=script)
        self.addCleanup(srv.close)
        srv.wait_health(lambda h: h.get("status") == "ok")
        return srv

    def test_a_signal_while_the_event_loop_holds_the_answers_lock(self):
        # The stand-in lock raises SIGTERM the first time the loop's thread holds it: as the chat
        # request registers its answer. A handler that waited for that lock would hang for good.
        srv = self.serve(os.path.join(HERE, "signal_inside_lock.py"))
        reply = srv.request("/v1/chat/completions", {"messages": [{"role": "user", "content": "go"}],
                                                     "max_tokens": 10 ** 9})
        refusal(self, reply, 503, "请求已取消：服务正在停止", "server_shutting_down")
        srv.process.wait(timeout=60)
        self.assertIn("[test] SIGTERM while the lock is held\n[test] the signal handler returned\n", srv.log_text())

    def test_a_signal_ends_the_server_whatever_its_clients_do(self):
        srv = self.serve()
        ask = {"messages": [{"role": "user", "content": "go"}], "max_tokens": 10 ** 9}
        body = json.dumps(ask).encode()
        # A client that sent its request's headers and part of its body, then nothing more.
        half = socket.create_connection(("127.0.0.1", srv.port), timeout=60)
        self.addCleanup(half.close)
        half.sendall(b"POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                     b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body[:10])
        # Sent after it, so its first event comes once the server has read the half-sent request.
        connection, reply = srv.open_stream(dict(ask, stream=True))
        self.addCleanup(connection.close)
        srv.process.send_signal(signal.SIGTERM)
        rest = reply.read().decode()
        self.assertEqual(events_of(rest)[-2:], ['{"error": {"message": "请求已取消：服务正在停止"}}', "[DONE]"], rest[-300:])
        srv.process.wait(timeout=60)
        self.assertIn("[服务] 停止信号后 {} 秒仍未退出，强制结束进程".format(server.STOP_SECONDS), srv.log_text())
        try:
            dropped = half.recv(1)
        except ConnectionResetError:
            dropped = b""
        self.assertEqual(dropped, b"")


if __name__ == "__main__":
    unittest.main()
