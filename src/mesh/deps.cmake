set(KIV_DEPS util runtime event transport identity capability)
