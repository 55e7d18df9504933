# A stand-in for an OpenWrt tree's rules.mk, enough to read dist/openwrt/Makefile:
# the install commands of the packages run against a real `cmake --install`.
INCLUDE_DIR := $(TOPDIR)/include
STAGING_DIR := $(TOPDIR)/staging
INSTALL_DIR := install -d -m0755
INSTALL_BIN := install -m0755
INSTALL_CONF := install -m0600
INSTALL_DATA := install -m0644
all:
