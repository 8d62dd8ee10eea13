set(KIV_DEPS util runtime bus adapter transport identity capability)
