set(KIV_DEPS util transport identity mesh)
