# lwIP, built from the Debian archive's source package with the netstack's
# own options. scripts/lwip.sh fetches and extracts it once into ZV_LWIP_DIR
# (outside the repository); later configures reuse that tree offline.
set(ZV_LWIP_DIR "${CMAKE_BINARY_DIR}/_deps/lwip" CACHE PATH "Extracted lwIP source tree")
if(NOT EXISTS "${ZV_LWIP_DIR}/.stamp")
  execute_process(
    COMMAND bash "${PROJECT_SOURCE_DIR}/scripts/lwip.sh" "${ZV_LWIP_DIR}"
    RESULT_VARIABLE zv_lwip_rc)
  if(NOT zv_lwip_rc EQUAL 0)
    message(FATAL_ERROR "lwip: scripts/lwip.sh failed (${zv_lwip_rc})")
  endif()
endif()

set(zv_lwip_core
  init.c def.c inet_chksum.c ip.c mem.c memp.c netif.c pbuf.c stats.c sys.c
  tcp.c tcp_in.c tcp_out.c timeouts.c udp.c
  ipv4/icmp.c ipv4/ip4.c ipv4/ip4_addr.c ipv4/ip4_frag.c
  ipv6/icmp6.c ipv6/inet6.c ipv6/ip6.c ipv6/ip6_addr.c ipv6/ip6_frag.c ipv6/nd6.c)
list(TRANSFORM zv_lwip_core PREPEND "${ZV_LWIP_DIR}/src/core/")
set(zv_lwip_port "${PROJECT_SOURCE_DIR}/src/lib/netstack/lwip")

add_library(zv_lwip STATIC ${zv_lwip_core} ${zv_lwip_port}/sys_arch.c)
# Consumers see lwIP's headers as system headers; lwIP's own sources are not
# ours to fix, so their warnings stay off.
target_include_directories(zv_lwip SYSTEM PUBLIC "${zv_lwip_port}" "${ZV_LWIP_DIR}/src/include")
target_compile_options(zv_lwip PRIVATE -w)
set_target_properties(zv_lwip PROPERTIES C_STANDARD 11 C_EXTENSIONS ON POSITION_INDEPENDENT_CODE ON)
