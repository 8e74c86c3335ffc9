# The reader models: one driver library per model, named by the model code in lower case, each
# built with the profile of the same name in this folder.
#
# The USB identifiers are invented placeholders, kept as build settings so that a build for real
# hardware sets the identifiers of that hardware: one vendor identifier for every model, one product
# identifier per model, except q70u and q70us, which are the same product (q70us is matched per
# CCID interface, q70u on the whole device).
set(DRIVER_MODELS
    q30u q40ubl q30ubl q30uk q30uc q60u q11 q70u q12 q30ua1 q70us q10 q40ua1 q60ubl q30uc3 orvanccid
    q60ua1 q40ua2 q30ua2)

set(READER_USB_VENDOR_ID 0xF4C1 CACHE STRING "USB vendor identifier of every reader model (placeholder)")

set(_default_product_ids
    q30u 0x0101 q40ubl 0x0102 q30ubl 0x0103 q30uk 0x0104 q30uc 0x0105 q60u 0x0106 q11 0x0107
    q70u 0x0108 q12 0x0109 q30ua1 0x010A q70us 0x0108 q10 0x010B q40ua1 0x010C q60ubl 0x010D
    q30uc3 0x010E orvanccid 0x010F q60ua1 0x0110 q40ua2 0x0111 q30ua2 0x0112)
while(_default_product_ids)
  list(POP_FRONT _default_product_ids _model _product_id)
  string(TOUPPER ${_model} _code)
  set(${_code}_USB_PRODUCT_ID ${_product_id}
      CACHE STRING "USB product identifier of the ${_model} reader (placeholder)")
endwhile()
