# Test stand-in for the Transformers library. Behaviour comes from the "_fake" member of the
# model folder's config.json, so the start's probes and the server read the same switches:
#   probe_error: AutoConfig fails with this text (exit code 1 in a probe)
#   missing_import: AutoProcessor fails with "No module named '<name>'"
#   load_delay: seconds the model load takes; load_error: the model load fails with this text
#   load_gate: a file path; the model load waits until it exists (at most a minute)
#   fail_classes: auto classes whose load fails
#   reply: the words the model answers with (default "hello from the stub model")
import json
import os
import queue
import sys
import threading
import time


def _read_config(folder):
    with open(os.path.join(folder, "config.json"), "r", encoding="utf-8") as handle:
        return json.load(handle)


class _Config:
    def __init__(self, data):
        self.__dict__.update({k: v for k, v in data.items() if not k.startswith("_")})
        self._fake = data.get("_fake", {})
        self.architectures = data.get("architectures")
        self.model_type = data.get("model_type", "stub")


class AutoConfig:
    @staticmethod
    def from_pretrained(folder, **kwargs):
        data = _read_config(folder)
        fake = data.get("_fake", {})
        if fake.get("probe_error"):
            raise ValueError(fake["probe_error"])
        return _Config(data)


class Tensor:
    def __init__(self, rows):
        self.rows = [list(r) for r in rows]

    @property
    def shape(self):
        return (len(self.rows), len(self.rows[0]) if self.rows else 0)

    def __getitem__(self, index):
        if isinstance(index, tuple):
            cut = index[-1]
            return Tensor([row[cut] for row in self.rows])
        return self.rows[index] if isinstance(index, int) else Tensor(self.rows[index])

    def to(self, device):
        return self

    def tolist(self):
        return self.rows


class BatchEncoding(dict):
    def to(self, device):
        return self


_vocab = ["<eos>"]
_lock = threading.Lock()


def _id(word):
    with _lock:
        if word not in _vocab:
            _vocab.append(word)
        return _vocab.index(word)


class _Tokenizer:
    eos_token_id = 0

    def encode(self, text, add_special_tokens=True):
        return [_id(word) for word in str(text).split()]

    def decode(self, ids, skip_special_tokens=False):
        return " ".join(_vocab[i] for i in ids if not (skip_special_tokens and i == 0))

    def __call__(self, text, return_tensors=None, **kwargs):
        items = text if isinstance(text, list) else [text]
        rows = [self.encode(item) for item in items]
        width = max(len(r) for r in rows)
        rows = [r + [0] * (width - len(r)) for r in rows]
        return BatchEncoding(input_ids=Tensor(rows), attention_mask=Tensor([[1] * width for _ in rows]))


class AutoTokenizer:
    @staticmethod
    def from_pretrained(folder, **kwargs):
        return _Tokenizer()


class AutoProcessor:
    @staticmethod
    def from_pretrained(folder, **kwargs):
        fake = _read_config(folder).get("_fake", {})
        if fake.get("missing_import"):
            raise ImportError("No module named '{}'".format(fake["missing_import"]))
        processor = _Tokenizer()
        processor.tokenizer = _Tokenizer()
        return processor


class _Model:
    def __init__(self, folder, kwargs):
        self.fake = _read_config(folder).get("_fake", {})
        self.kwargs = kwargs

    def to(self, device):
        return self

    def eval(self):
        return self

    def parameters(self):
        return iter(())

    def generate(self, input_ids=None, max_new_tokens=1, streamer=None, stopping_criteria=None, **kwargs):
        prompt = input_ids.rows[0] if input_ids is not None else []
        words = self.fake.get("reply", "hello from the stub model").split()
        settings = "max_new_tokens={} do_sample={} temperature={} top_p={} prompt_tokens={}".format(
            max_new_tokens, kwargs.get("do_sample"), kwargs.get("temperature"), kwargs.get("top_p"), len(prompt))
        sys.stdout.write("[stub] generate {}\n".format(settings))
        answer = []
        for word in (words + settings.split())[:max_new_tokens]:
            if stopping_criteria and any(rule(None, None) for rule in stopping_criteria):
                sys.stdout.write("[stub] generation stopped\n")
                break
            answer.append(_id(word))
            if streamer is not None:
                streamer.put_text(word + " ")
                time.sleep(self.fake.get("token_delay", 0))
        if streamer is not None:
            streamer.end()
        return Tensor([prompt + answer])


def _loader(name):
    class Loader:
        @staticmethod
        def from_pretrained(folder, **kwargs):
            fake = _read_config(folder).get("_fake", {})
            shown = {k: v for k, v in kwargs.items() if k != "config"}
            sys.stdout.write("[stub] {}.from_pretrained {}\n".format(name, json.dumps(shown, default=str, sort_keys=True)))
            time.sleep(fake.get("load_delay", 0))
            if fake.get("load_gate"):
                deadline = time.monotonic() + 60
                while not os.path.exists(fake["load_gate"]) and time.monotonic() < deadline:
                    time.sleep(0.01)
            if name in fake.get("fail_classes", []):
                raise OSError("{} cannot load this model".format(name))
            if fake.get("load_error"):
                raise RuntimeError(fake["load_error"])
            return _Model(folder, kwargs)

    Loader.__name__ = name
    return Loader


_CLASSES = ["AutoModel", "AutoModelForCausalLM", "AutoModelForSeq2SeqLM", "AutoModelForSequenceClassification",
            "AutoModelForSpeechSeq2Seq", "AutoModelForImageTextToText", "AutoModelForVision2Seq"]
for _name in _CLASSES:
    globals()[_name] = _loader(_name)


def __getattr__(name):
    raise AttributeError(name)


class StoppingCriteria:
    pass


class StoppingCriteriaList(list):
    pass


class TextIteratorStreamer:
    def __init__(self, tokenizer, skip_prompt=False, timeout=None, **kwargs):
        self.queue = queue.Queue()
        self.timeout = timeout

    def put_text(self, text):
        self.queue.put(text)

    def end(self):
        self.queue.put(None)

    def __iter__(self):
        while True:
            item = self.queue.get(timeout=self.timeout)
            if item is None:
                return
            yield item
