# Each package's definition read as OpenWrt reads it (its lines are make
# assignments); `make show-NAME` prints its fields, `make install-NAME` runs
# its install commands into $(IPKG).
define BuildPackage
$(eval $(Package/$(1)))
$(eval $(1)_TITLE := $(TITLE))
$(eval $(1)_DEPENDS := $(DEPENDS))
show-$(1):
	@echo "PACKAGE $(1)"
	@echo "TITLE $($(1)_TITLE)"
	@echo "DEPENDS $($(1)_DEPENDS)"
install-$(1):
	$(call Package/$(1)/install,$(IPKG))
endef
