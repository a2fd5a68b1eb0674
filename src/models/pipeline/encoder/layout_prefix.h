// Checkpoints store one base model under different prefixes: a sentence
// encoder saves "embeddings.word_embeddings.weight" where the classifier of
// the same family saves "bert.embeddings...", "roberta.embeddings..." or
// "distilbert.embeddings...". The configuration picks one; the weights decide.
#pragma once

#include "engine/weights/layout.h"
#include "engine/weights/model_weights.h"

namespace vemrix {

// The layout unchanged when the weights hold its token embedding. Otherwise,
// when they hold it under another of the prefixes "", "bert.", "roberta.",
// "distilbert.", the layout with every base-model name (token embedding and
// the encoder's names) moved to that prefix; the head name is kept. With no
// match the layout is returned unchanged and the load reports the missing
// tensor.
ModelLayout match_layout_prefix(ModelLayout layout, const ModelWeights& weights);

}  // namespace vemrix
