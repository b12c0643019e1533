# Unity groups of the application module's libraries. Files whose helpers share a name (the same
# constant, the same small function, or an overload a call might pick instead) are kept in
# different groups; files with a file-wide using-directive stay alone. Made from the compiler's
# redefinition errors in one unit of the whole library and the names with internal linkage in
# the objects. Files are named without their folder, so that a move keeps its group; a file in
# no group, a new one, is compiled on its own.
tovi_unity_groups(tovi_app
  GROUP api_error_mapper.cpp
        api_exception.cpp
        app_exception.cpp
        channel_call_error.cpp
        app_localizations.cpp
        access_status.cpp
        auth_response.cpp
        device_registration_status.cpp
  GROUP json_rules.cpp
        temporary_key_session.cpp
        vpn_server.cpp
        windows_profile.cpp
        api_provider.cpp
        auth_provider.cpp
        byte_text.cpp
        internet_watchdog.cpp
  GROUP device_usage_provider.cpp
        key_status_provider.cpp
        loading_provider.cpp
        temporary_vpn_session.cpp
        usage_value.cpp
        vpn_connection_start.cpp
        vpn_connection_stop.cpp
        windows_tunnel_check.cpp
  GROUP subscription_history_provider.cpp
        vpn_provider.cpp
        api_client.cpp
        api_service.cpp
        auth_service.cpp
        connection_plan.cpp
        connectivity_monitor.cpp
        desktop_file_sharer.cpp
  GROUP user_usage_provider.cpp
        vpn_session_store.cpp
        apps_filter_settings.cpp
        client_error_reporter.cpp
        device_attach_service.cpp
        device_bootstrap_service.cpp
        device_identity_service.cpp
        direct_internet_check.cpp
  GROUP direct_probe_request.cpp
        helper_result.cpp
        http_response.cpp
        http_transport.cpp
        keychain_secure_store.cpp
        local_notification_service.cpp
        log_export_service.cpp
        network_service.cpp
  GROUP physical_network_check.cpp
        probe_line.cpp
        server_latency.cpp
        server_list.cpp
        server_text.cpp
        settings_preferences_store.cpp
        vpn_channel_exception.cpp
        vpn_lifecycle_lock.cpp
  GROUP v2ray_channel.cpp
        windows_probe_pass.cpp
        xray_client_config.cpp
        animated_theme.cpp
        app_theme.cpp
        portal_color_scheme.cpp
        app_home_holders.cpp
        app_key_access_ui.cpp
  GROUP vpn_channel_error_mapper.cpp
        windows_tunnel_probe.cpp
        theme_controller.cpp
        country_flag_resolver.cpp
        detached_task.cpp
        home_screen_factory.cpp
        navigation_model.cpp
        power_button_services.cpp
  GROUP home_controller.cpp
        screen_scope.cpp
        server_picker_state.cpp
        snack_bar_service.cpp
        app_logger.cpp
        clock.cpp
        date_text.cpp
        file_logger.cpp
  GROUP power_button_controller.cpp
        flight.cpp
        json_value.cpp
        masked_text.cpp
        number_text.cpp
        precise_wait.cpp
        security_key.cpp
        strict_utf8.cpp
  GROUP temporary_key_access.cpp
        trust_bundle.cpp
        vpn_access_pass.cpp
        vpn_start_access_check.cpp)
tovi_unity_groups(tovi_app_ui
  GROUP app_bootstrap.cpp
        app_holders.cpp
        app_main.cpp
        error_hooks.cpp
        account_page_controller.cpp
        code_login_controller.cpp
        country_flag.cpp
        holder_calls.cpp
  GROUP holders_controller.cpp
        page_controller.cpp
        power_dots_item.cpp
        premium_button_controller.cpp
        qt_translations.cpp
        screen_access_gate.cpp
        server_picker_model.cpp
        settings_windows_controller.cpp
  GROUP server_selector_controller.cpp
        sign_in_controller.cpp
        zone_error_sink.cpp)
# The screens' compiled QML, eight files a unit: each file's code stands in a namespace of its
# own, and every one of them reads the same large Qt headers.
tovi_unity_generated(tovi_app_ui "/qmlcache/.*_qml\\.cpp$" 8)
