if(QUENROW_SANITIZE AND QUENROW_TSAN)
  message(FATAL_ERROR "QUENROW_SANITIZE and QUENROW_TSAN cannot be combined")
endif()

if(QUENROW_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(QUENROW_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
