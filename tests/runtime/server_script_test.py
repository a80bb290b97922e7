# The Transformers server script under Debian's python3 with the stub torch/transformers
# packages: its pure helpers in-process, its command line and HTTP interface as a real process.
import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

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
    def __init__(self, folder, *extra):
        self.port = free_port()
        self.log = open(os.path.join(folder, "..", "server.log"), "w")
        self.process = subprocess.Popen([sys.executable, "-u", SCRIPT, "--model-path=" + folder, "--model-name=Stub",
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

    def close(self):
        self.process.kill()
        self.process.wait()
        self.log.close()


class Http(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.model = os.path.join(self.dir.name, "model")

    def tearDown(self):
        self.dir.cleanup()

    def serve(self, fake, *extra, **config):
        write_model(self.model, fake, **config)
        running = Server(self.model, "--device=cpu", *extra)
        self.addCleanup(running.close)
        return running

    def test_loading_then_chat_plain_and_streamed(self):
        # The load waits for the gate, so the loading state is seen however slow the start is.
        gate = os.path.join(self.dir.name, "loaded")
        srv = self.serve({"load_gate": gate})
        seen = srv.wait_health(lambda h: h.get("status") == "loading")
        self.assertEqual(seen, [{"status": "loading", "model": "Stub", "kind": "text-generation"}])
        open(gate, "w").close()
        seen = srv.wait_health(lambda h: h.get("status") == "ok")
        self.assertEqual(seen[-1], {"status": "ok", "model": "Stub", "kind": "text-generation"})
        self.assertEqual(json.loads(srv.request("/v1/models")[1]),
                         {"object": "list", "data": [{"id": "Stub", "object": "model", "owned_by": "kembry"}]})
        status, page = srv.request("/")
        self.assertEqual(status, 200)
        self.assertIn("<title>Kembry · Transformers</title>", page)
        self.assertEqual(srv.request("/kembry-icon.png"), (404, '{"detail":"Kembry 图标文件不存在"}'))

        def plain(**body):
            body.setdefault("messages", [{"role": "user", "content": "one two three"}])
            status, text = srv.request("/v1/chat/completions", body)
            self.assertEqual(status, 200, text)
            reply = json.loads(text)
            self.assertEqual(reply["choices"][0]["finish_reason"], "stop")
            return reply["choices"][0]["message"]["content"]

        # The stub answers its words, then its settings; the prompt is "user: one two three\nassistant:" (5 tokens).
        self.assertEqual(plain(max_tokens=0), "hello")
        text = plain(temperature=0, top_p=1.5, max_tokens=100)
        self.assertIn("max_new_tokens=11 do_sample=False temperature=None top_p=1.0 prompt_tokens=5", text)
        self.assertIn("do_sample=True temperature=2.0 top_p=0.01", plain(temperature=5, top_p=0, max_tokens=100))
        # A prompt longer than the context keeps its last 16 tokens and leaves room for one.
        long_text = plain(messages=[{"role": "user", "content": "w " * 40}], max_tokens=100)
        self.assertEqual(long_text, "hello")

        status, stream = srv.request("/v1/chat/completions", {"messages": [{"role": "user", "content": [
            {"type": "text", "text": "hi"}, {"type": "image_url", "image_url": {"url": "https://x/y.png"}}]}],
            "stream": True, "max_tokens": 3})
        self.assertEqual(status, 200)
        events = [line[6:] for line in stream.split("\n\n") if line.startswith("data: ")]
        self.assertEqual(events[-1], "[DONE]")
        chunks = [json.loads(e) for e in events[:-1]]
        self.assertEqual("".join(c["choices"][0]["delta"]["content"] for c in chunks), "hello from the ")
        self.assertEqual([c["choices"][0]["delta"]["generated_tokens"] for c in chunks], [1, 2, 3])
        self.assertTrue(all(c["choices"][0]["finish_reason"] is None for c in chunks))

        status, stream = srv.request("/v1/chat/completions", {"messages": [{"role": "user", "content": [
            {"type": "image_url", "image_url": {"url": "data:image/png;base64,AAAA"}}]}], "stream": True})
        self.assertEqual(status, 200)
        events = [line[6:] for line in stream.split("\n\n") if line.startswith("data: ")]
        self.assertEqual(events[-1], "[DONE]")
        self.assertIn("图片解析失败：", json.loads(events[-2])["error"]["message"])
        status, text = srv.request("/v1/chat/completions", {"messages": [{"role": "user", "content": [
            {"type": "image_url", "image_url": {"url": "data:image/png;base64,AAAA"}}]}]})
        self.assertEqual(status, 400)
        self.assertIn("图片解析失败：", json.loads(text)["detail"])
        self.assertEqual(srv.request("/v1/chat/completions", {"messages": "x"})[0], 422)
        self.assertEqual(srv.request("/v1/embeddings", {"input": 5}),
                         (400, '{"detail":"input 必须是字符串或字符串数组"}'))

    def test_load_failure_and_other_kinds(self):
        srv = self.serve({"load_error": "boom"})
        seen = srv.wait_health(lambda h: h.get("status") == "error")
        error = "RuntimeError: 生成模型加载失败：boom；通用模型加载失败：boom"
        self.assertEqual(seen[-1], {"status": "error", "error": error})
        status, text = srv.request("/v1/chat/completions", {"messages": []})
        self.assertEqual((status, json.loads(text)), (500, {"detail": "模型加载失败：" + error}))
        self.assertEqual(srv.request("/v1/models")[0], 200)
        srv.close()

        srv = self.serve({"fail_classes": ["AutoModelForCausalLM"]})
        srv.wait_health(lambda h: h.get("status") == "ok")
        self.assertEqual(json.loads(srv.request("/health")[1])["kind"], "feature-extraction")
        status, text = srv.request("/v1/chat/completions", {"messages": [{"role": "user", "content": "x"}]})
        self.assertEqual((status, json.loads(text)["detail"]),
                         (400, "当前模型任务类型为 feature-extraction，不支持聊天生成接口"))
        srv.close()

        # An encoder-decoder text model is served as seq2seq, not as a vision-language model.
        srv = self.serve({}, architectures=("T5ForConditionalGeneration",), is_encoder_decoder=True)
        srv.wait_health(lambda h: h.get("status") == "ok")
        self.assertEqual(json.loads(srv.request("/health")[1])["kind"], "seq2seq-generation")


if __name__ == "__main__":
    unittest.main()
