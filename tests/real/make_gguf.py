# Writes a tiny llama GGUF with random weights and a small SentencePiece-style vocabulary (the
# 256 byte tokens and a few words), so llama-server loads and answers without any download.
# Usage: make_gguf.py OUT_FILE
import sys

import gguf
import numpy as np

WORDS = ["▁the", "▁cat", "▁sat", "▁on", "▁mat", "▁a", "▁dog", "▁hello", "▁world", "▁local", "▁model",
         "▁answer", "s", "ed", "ing", "."]


def main(path):
    n_embd, n_ff, n_head, n_layer, n_ctx = 64, 128, 4, 2, 512
    tokens = ["<unk>", "<s>", "</s>"] + ["<0x{:02X}>".format(b) for b in range(256)] + WORDS
    types = ([gguf.TokenType.UNKNOWN, gguf.TokenType.CONTROL, gguf.TokenType.CONTROL]
             + [gguf.TokenType.BYTE] * 256 + [gguf.TokenType.NORMAL] * len(WORDS))
    scores = [0.0] * 259 + [-float(i) for i in range(len(WORDS))]
    n_vocab = len(tokens)

    writer = gguf.GGUFWriter(path, "llama")
    writer.add_name("kembry-tiny")
    writer.add_context_length(n_ctx)
    writer.add_embedding_length(n_embd)
    writer.add_block_count(n_layer)
    writer.add_feed_forward_length(n_ff)
    writer.add_head_count(n_head)
    writer.add_head_count_kv(n_head)
    writer.add_rope_dimension_count(n_embd // n_head)
    writer.add_layer_norm_rms_eps(1e-5)
    writer.add_file_type(gguf.LlamaFileType.ALL_F32)
    writer.add_tokenizer_model("llama")
    writer.add_token_list(tokens)
    writer.add_token_scores(scores)
    writer.add_token_types(types)
    writer.add_bos_token_id(1)
    writer.add_eos_token_id(2)
    writer.add_unk_token_id(0)
    writer.add_add_bos_token(True)
    writer.add_chat_template("{% for m in messages %}{{ m['role'] }}: {{ m['content'] }}\n{% endfor %}"
                             "{% if add_generation_prompt %}assistant:{% endif %}")

    rng = np.random.default_rng(5)

    def weight(*shape):
        return (rng.standard_normal(shape) * 0.05).astype(np.float32)

    writer.add_tensor("token_embd.weight", weight(n_vocab, n_embd))
    writer.add_tensor("output_norm.weight", np.ones(n_embd, dtype=np.float32))
    writer.add_tensor("output.weight", weight(n_vocab, n_embd))
    for i in range(n_layer):
        writer.add_tensor("blk.{}.attn_norm.weight".format(i), np.ones(n_embd, dtype=np.float32))
        for name in ("attn_q", "attn_k", "attn_v", "attn_output"):
            writer.add_tensor("blk.{}.{}.weight".format(i, name), weight(n_embd, n_embd))
        writer.add_tensor("blk.{}.ffn_norm.weight".format(i), np.ones(n_embd, dtype=np.float32))
        writer.add_tensor("blk.{}.ffn_gate.weight".format(i), weight(n_ff, n_embd))
        writer.add_tensor("blk.{}.ffn_up.weight".format(i), weight(n_ff, n_embd))
        writer.add_tensor("blk.{}.ffn_down.weight".format(i), weight(n_embd, n_ff))
    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    writer.write_tensors_to_file()
    writer.close()


if __name__ == "__main__":
    main(sys.argv[1])
